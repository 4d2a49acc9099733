#!/usr/bin/env bash
# Installs a build the ways a packager and a user do (`cmake --install` with
# DESTDIR and --prefix) into scratch folders, and checks what lands there: the
# program, its desktop entry, its icons in the icon theme and its copyright
# file, and nothing else.
# Then configures a second build folder with another identifier and checks that
# its entry and icons carry that identifier.
#
# Usage: install_test.sh <cmake> <build-dir> <source-dir> <desktop_entry_probe>
set -euo pipefail

cmake="$1" build="$2" source="$3" probe="$4"
# shellcheck source=tests/install/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
make_scratch install

# "WxH" of a PNG picture, from the width and height in its header.
png_size() {
  local -a b
  read -r -a b < <(od -An -tu1 -j16 -N8 "$1")
  printf '%dx%d\n' $(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3])) \
    $(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))
}

# What GLib's desktop-entry reader takes from an entry: the value of one key.
probe_value() { sed -n "s/^$2=//p" <<<"$1"; }

# Checks an installed tree: $1 the DESTDIR ("" for none), $2 the prefix,
# $3 the identifier, $4 "program" when the whole install must be there (the
# program and its copyright file too), not only the desktop files.
check_tree() {
  local dest="$1" prefix="$2" id="$3" with_program="$4"
  local root="$dest$prefix"
  local -a wanted=(
    "share/applications/$id.desktop"
    "share/icons/hicolor/128x128/apps/$id.png"
    "share/icons/hicolor/256x256/apps/$id.png"
    "share/icons/hicolor/32x32/apps/$id.png"
  )
  [[ "$with_program" == program ]] && wanted=("bin/velmora" "share/doc/velmora/copyright" "${wanted[@]}")
  # Every file under the DESTDIR (or the prefix, without one): only the listed
  # ones, all of them.
  local top="${dest:-$prefix}" f expected listed
  expected="$(for f in "${wanted[@]}"; do
    if [[ -n "$dest" ]]; then printf '%s/%s\n' "${prefix#/}" "$f"; else printf '%s\n' "$f"; fi
  done | LC_ALL=C sort)"
  listed="$(cd "$top" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)"
  expect_eq "installed files under $top" "$expected" "$listed"

  if [[ "$with_program" == program ]]; then
    [[ -x "$root/bin/velmora" ]] || fail "$root/bin/velmora is not an executable"
    cmp -s "$root/bin/velmora" "$build/src/velmora" || fail "$root/bin/velmora is not the program that was built"
  fi

  local entry="$root/share/applications/$id.desktop"
  [[ -f "$entry" ]] || { fail "no desktop entry $entry"; return; }
  local report
  report="$(desktop-file-validate "$entry" 2>&1)" || fail "desktop-file-validate refuses $entry: $report"
  [[ -z "$report" ]] || fail "desktop-file-validate remarks on $entry: $report"
  local seen
  seen="$("$probe" "$entry")" || { fail "GLib does not read $entry"; return; }
  expect_eq "the entry's command" "$prefix/bin/velmora" "$(probe_value "$seen" command)"
  # Where the program is in place (no DESTDIR), a launcher takes the entry.
  [[ -n "$dest" || "$with_program" != program ]] ||
    expect_eq "GLib takes the entry" yes "$(probe_value "$seen" launchable)"
  expect_eq "the entry's type" Application "$(probe_value "$seen" type)"
  expect_eq "the entry's name" "Velmora" "$(probe_value "$seen" name)"
  expect_eq "the entry's icon" "$id" "$(probe_value "$seen" icon)"
  expect_eq "the entry's window class" "$id" "$(probe_value "$seen" startup_wm_class)"
  expect_eq "the entry's categories" "Network;" "$(probe_value "$seen" categories)"
  expect_eq "the entry's comment" "Aplikasi desktop Velmora" "$(probe_value "$seen" comment)"

  # Each icon sits in the folder of its real size, which is also the size of
  # the picture it came from (128x128@2x.png is twice 128 pixels wide).
  local icon size
  for icon in "$root"/share/icons/hicolor/*/apps/"$id".png; do
    size="$(basename "$(dirname "$(dirname "$icon")")")"
    expect_eq "size of $icon" "$size" "$(png_size "$icon")"
  done
  declare -A source_of=([32x32]=32x32.png [128x128]=128x128.png [256x256]=128x128@2x.png)
  for size in "${!source_of[@]}"; do
    icon="$root/share/icons/hicolor/$size/apps/$id.png"
    [[ -f "$icon" ]] || continue
    cmp -s "$icon" "$source/icons/${source_of[$size]}" || fail "$icon is not icons/${source_of[$size]}"
  done
}

id="$(cache_value VELMORA_IDENTIFIER "$build")"
[[ -n "$id" ]] || { echo "no VELMORA_IDENTIFIER in $build/CMakeCache.txt" >&2; exit 2; }

# 1. A packager's install: DESTDIR and a prefix with characters the Exec key
#    must quote. The entry names the program under the prefix, not DESTDIR.
odd_prefix='/opt/Velmora "Apps" $HOME 100%'
DESTDIR="$scratch/stage" "$cmake" --install "$build" --prefix "$odd_prefix" >"$scratch/install-1.log" ||
  { cat "$scratch/install-1.log" >&2; exit 1; }
check_tree "$scratch/stage" "$odd_prefix" "$id" program

# 2. A user's install straight into a prefix, under a folder whose name the
#    Exec key must quote and whose "%" GLib would take for a field code.
user_prefix="$scratch/home/My \"Apps\" 100%/.local"
"$cmake" --install "$build" --prefix "$user_prefix" >"$scratch/install-2.log" ||
  { cat "$scratch/install-2.log" >&2; exit 1; }
check_tree "" "$user_prefix" "$id" program

# 3. Another identifier: the entry and the icons follow it. Only the desktop
#    files are installed, so the second folder is configured, never built.
other="org.example.velmora"
"$cmake" -S "$source" -B "$scratch/other-build" -G Ninja -DVELMORA_IDENTIFIER="$other" \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_TEST_BUILD=OFF >"$scratch/configure-other.log" 2>&1 ||
  { cat "$scratch/configure-other.log" >&2; exit 1; }
DESTDIR="$scratch/other" "$cmake" --install "$scratch/other-build" --prefix /usr --component desktop \
  >"$scratch/install-3.log" || { cat "$scratch/install-3.log" >&2; exit 1; }
check_tree "$scratch/other" /usr "$other" desktop-only

finish "install layout"
