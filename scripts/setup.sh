#!/usr/bin/env bash
# Installs everything the build, the program and the tests need, from Debian's
# packages only. Quick when all of it is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libsoup-3.0-dev
  nlohmann-json3-dev libbrotli-dev libidn2-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  bubblewrap xdg-dbus-proxy
  libglib2.0-bin xvfb xauth dbus dbus-x11 xdotool x11-utils imagemagick openssl iproute2 util-linux curl
  dpkg-dev desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
