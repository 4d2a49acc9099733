#!/usr/bin/env bash
# Start-up and memory of Velmora next to a bare pair of WebKit views, each started
# in turn in the stand-in's sandbox (bench/bench_startup.cpp says what is measured).
#
#   bench/startup.sh [build-dir] [--rounds N] [--settle SECONDS] [--idle SECONDS]
#
# The build folder (default: build) must be a test build (VELMORA_TEST_BUILD=ON),
# so that the program trusts the stand-in.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
if (($#)) && [[ "$1" != --* ]]; then build="$1"; shift; fi
build="$(cd "$build" && pwd)"
exec "$root/tests/standin/sandbox.sh" "$build" -- "$build/bench/velmora_bench_startup" \
  --bare "$build/bench/velmora_bare_webviews" --program "$build/src/velmora" "$@"
