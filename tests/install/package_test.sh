#!/usr/bin/env bash
# Makes the Debian package of a build folder with CPack into a scratch folder
# and checks its control fields and its contents: the program, the desktop
# entry, the icons and the copyright file with its notice, Depends computed
# from the libraries the program links (WebKitGTK and GTK among them), and the
# distribution's hardening of the program.
#
# A test build is never packaged for real; here the package is thrown away, so
# the test says so to CPack (VELMORA_PACKAGE_TEST_BUILD=1), after checking that
# without it CPack refuses.
#
# Usage: package_test.sh <cpack> <build-dir> <desktop_entry_probe>
set -euo pipefail

cpack="$1" build="$2" probe="$3"
# shellcheck source=tests/install/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
make_scratch package

id="$(cache_value VELMORA_IDENTIFIER "$build")"
[[ -n "$id" ]] || { echo "no VELMORA_IDENTIFIER in $build/CMakeCache.txt" >&2; exit 2; }

if [[ "$(cache_value VELMORA_TEST_BUILD "$build")" =~ ^(ON|1|TRUE|YES)$ ]]; then
  if env -u VELMORA_PACKAGE_TEST_BUILD "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/refused" \
    >"$scratch/refused.log" 2>&1; then
    fail "CPack packaged a test build"
  fi
  grep -q "test build (VELMORA_TEST_BUILD=ON)" "$scratch/refused.log" || fail "CPack refused a test build without saying why"
  export VELMORA_PACKAGE_TEST_BUILD=1
fi

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; exit 1; }
arch="$(dpkg --print-architecture)"
version="$(cache_value CMAKE_PROJECT_VERSION "$build")"
deb="$scratch/out/velmora_${version}_${arch}.deb"
[[ -f "$deb" ]] || { fail "no $deb; CPack made: $(ls "$scratch/out")"; exit 1; }

field() { dpkg-deb --field "$deb" "$1"; }
expect_eq "Package" velmora "$(field Package)"
expect_eq "Version" "$version" "$(field Version)"
expect_eq "Architecture" "$arch" "$(field Architecture)"
expect_eq "Maintainer" "$(cache_value VELMORA_PACKAGE_MAINTAINER "$build")" "$(field Maintainer)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is not 'name <address>'"
description="$(field Description)"
expect_eq "Description's first line" "Velmora desktop app (Tarnwell)" "$(head -n 1 <<<"$description")"
[[ "$(wc -l <<<"$description")" -ge 2 ]] || fail "the Description has no long text"
grep -q -i "generic" <<<"$description" && fail "the Description is CPack's placeholder"

# Depends comes from the libraries that the program links, with versions.
depends="$(field Depends)"
for library in libwebkit2gtk-4.1-0 libgtk-3-0 libdbusmenu-glib4 libc6; do
  [[ ",${depends// /}," =~ ,${library}(\(|,) ]] || fail "Depends lacks $library: $depends"
done

# The files: exactly the program, the entry, the icons and the copyright file,
# owned by root.
listing="$(dpkg-deb --contents "$deb")"
files="$(awk '$1 !~ /^d/ { print $6 }' <<<"$listing" | LC_ALL=C sort)"
wanted="$(printf '%s\n' ./usr/bin/velmora "./usr/share/applications/$id.desktop" \
  ./usr/share/doc/velmora/copyright \
  "./usr/share/icons/hicolor/128x128/apps/$id.png" "./usr/share/icons/hicolor/256x256/apps/$id.png" \
  "./usr/share/icons/hicolor/32x32/apps/$id.png" | LC_ALL=C sort)"
expect_eq "files of the package" "$wanted" "$files"
awk '{ print $2 }' <<<"$listing" | grep -qv '^root/root$' && fail "files not owned by root: $listing"
grep -q '^-rwxr-xr-x .* \./usr/bin/velmora$' <<<"$listing" || fail "the program is not mode 755"
grep -q '^-rw-r--r-- .* \./usr/share/doc/velmora/copyright$' <<<"$listing" ||
  fail "the copyright file is not mode 644"
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" { bad = 1 } END { exit !bad }' <<<"$listing" &&
  fail "a folder of the package is not mode 755: $listing"

# The entry inside names the program where the package puts it.
dpkg-deb -x "$deb" "$scratch/root"
entry="$scratch/root/usr/share/applications/$id.desktop"
report="$(desktop-file-validate "$entry" 2>&1)" || fail "desktop-file-validate refuses the packaged entry: $report"
seen="$("$probe" "$entry")" || fail "GLib does not read the packaged entry"
expect_eq "the packaged entry's command" /usr/bin/velmora "$(sed -n 's/^command=//p' <<<"$seen")"
# The copyright file, machine-readable: a header paragraph, then one for all
# files naming the holder and the terms (no licence granted: all rights reserved).
copyright="$scratch/root/usr/share/doc/velmora/copyright"
if [[ -f "$copyright" ]]; then
  # Paragraphs are separated by blank lines; fields are "Name: value".
  paragraph() { awk -v RS= -v n="$1" 'NR == n' "$copyright"; }
  value() { sed -n "s/^$2: //p" <<<"$1"; }
  header="$(paragraph 1)" files_paragraph="$(paragraph 2)"
  expect_eq "copyright Format" "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
    "$(value "$header" Format)"
  expect_eq "copyright Upstream-Name" Velmora "$(value "$header" Upstream-Name)"
  expect_eq "copyright Upstream-Contact" "$(field Maintainer)" "$(value "$header" Upstream-Contact)"
  expect_eq "copyright Files" "*" "$(value "$files_paragraph" Files)"
  # A notice: the years, then the holder.
  holder="$(value "$files_paragraph" Copyright)"
  [[ "$holder" =~ ^[0-9]{4}(-[0-9]{4})?\ Tarnwell$ ]] || fail "copyright notice is not '<year> Tarnwell': '$holder'"
  expect_eq "copyright License" all-rights-reserved "$(value "$files_paragraph" License)"
  expect_eq "copyright terms" " All rights reserved." "$(sed -n '/^License:/{n;p}' <<<"$files_paragraph")"
  expect_eq "copyright paragraphs" 2 "$(awk -v RS= 'END { print NR }' "$copyright")"
fi
# The program carries no debugging data (CPack strips it).
program="$scratch/root/usr/bin/velmora"
readelf -S --wide "$program" | grep -q '\.debug_' && fail "the packaged program is not stripped"
# Built with the distribution's hardening flags: relocations read-only before
# it runs (-z relro -z now), checked string and memory functions
# (_FORTIFY_SOURCE) and the stack protector.
readelf --program-headers --wide "$program" | grep -q '^ *GNU_RELRO ' || fail "the program has no GNU_RELRO segment"
readelf --dynamic --wide "$program" | grep -Eq '\((FLAGS|FLAGS_1)\).*\b(BIND_NOW|NOW)\b' ||
  fail "the program is not linked with -z now"
symbols="$(readelf --dyn-syms --wide "$program")"
grep -Eq ' UND __[a-z_]+_chk(@|$)' <<<"$symbols" || fail "the program calls no checked functions (_FORTIFY_SOURCE)"
grep -q ' UND __stack_chk_fail' <<<"$symbols" || fail "the program has no stack protector"

finish "Debian package"
