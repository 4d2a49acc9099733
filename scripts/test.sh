#!/usr/bin/env bash
# Sets up, builds and runs every test: the test build at Release (unit and GUI
# tests under Xvfb), the run command's program, the unit tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer, and a bounded fuzzing run of the URL parser and
# of page messages.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)

# The test build, at Release (-O3) as the program ships: GCC 12 warns there about
# things it does not see at lower levels, in the tests as in the program, and
# warnings are errors. It trusts the stand-in's certificate, so it is never shipped.
cmake -S . -B build -G Ninja -DVELMORA_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# The run command's program (scripts/run.sh): the same Release build without
# the test certificate. Only the program: the tests were built above.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF
cmake --build build-release -j "$jobs" --target velmora

cmake -S . -B build-asan -G Ninja -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_GTK=OFF -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit --timeout 600

bash scripts/fuzz.sh 60

# The URL parser's speed over the conformance inputs (nanoseconds per URL).
if [ -x build/bench/bench_url ]; then
  build/bench/bench_url --benchmark_min_time=0.5
fi

# Start-up, memory and idle CPU next to a bare pair of WebKit views, one round
# after the warm-up (bench/startup.sh; more rounds and the long-day soak are in
# the README). A measurement only: no figure fails the run, nor does a run that
# cannot start.
if [ -x build/bench/velmora_bench_startup ]; then
  bash bench/startup.sh build --rounds 1 || echo "start-up benchmark: did not complete (status $?)"
fi
