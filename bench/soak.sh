#!/usr/bin/env bash
# A long day of Velmora compressed into minutes, in the stand-in's sandbox
# (bench/bench_soak.cpp says what happens): 300 link views opened and closed,
# 200 service page reloads, 500 link list changes, notifications and downloads.
# Takes several minutes.
#
#   bench/soak.sh [build-dir] [--cycles N] [--reloads N] [--changes N] [--every N] [--settle SECONDS]
#
# The build folder (default: build) must be a test build (VELMORA_TEST_BUILD=ON).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
if (($#)) && [[ "$1" != --* ]]; then build="$1"; shift; fi
build="$(cd "$build" && pwd)"
exec "$root/tests/standin/sandbox.sh" "$build" -- "$build/bench/velmora_bench_soak" \
  --program "$build/src/velmora" "$@"
