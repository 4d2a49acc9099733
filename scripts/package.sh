#!/usr/bin/env bash
# Builds the Debian package of Velmora from a Release build (never a test build)
# and prints where it is: build-package/velmora_<version>_<arch>.deb.
# Install it with:  sudo apt install ./build-package/velmora_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

dir=build-package
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_TEST_BUILD=OFF -DVELMORA_BUILD_TESTS=OFF
cmake --build "$dir" -j "$(nproc)"
(cd "$dir" && cpack -G DEB)
ls -1 "$PWD/$dir"/velmora_*.deb
