#!/usr/bin/env bash
# Sets up, builds and starts Velmora. When the service cannot be reached (no
# internet, or no such host yet), it starts Velmora against the local stand-in
# of the service instead, in a private sandbox, so that you see it working.
# Started again while Velmora runs, it shows the running program's window, as
# a second launch on a desktop does: the program hands a second launch over to
# the running one, and the sandbox asks its own program over its session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
host=$(sed -n 's/^VELMORA_SERVICE_HOST:STRING=//p' build-release/CMakeCache.txt 2>/dev/null || true)
host=${host:-velmora.tarnwell.my}

if timeout 5 bash -c "exec 3<>/dev/tcp/$host/443" 2>/dev/null; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF
  cmake --build build-release -j "$jobs" --target velmora
  exec ./build-release/src/velmora "$@"
fi

echo "run: $host cannot be reached; starting Velmora against the local stand-in of the service." >&2
# The sandbox holds this lock while it runs: then the program is left as it is.
if [ -f build/standin/interactive.lock ] && ! flock -n build/standin/interactive.lock true; then
  exec bash tests/standin/sandbox.sh --interactive build -- "$@"
fi
cmake -S . -B build -G Ninja -DVELMORA_TEST_BUILD=ON
cmake --build build -j "$jobs" --target velmora velmora_standin velmora_notification_standin
exec bash tests/standin/sandbox.sh --interactive build -- "$@"
