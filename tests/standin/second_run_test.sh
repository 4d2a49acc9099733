#!/bin/bash
# The run command's fallback started twice: while one interactive sandbox runs
# its program with the window hidden, a second start of the same sandbox
# reaches that program, which shows its window again, ends at once, and
# leaves every file of the first run in place (none removed, none emptied).
# A build folder of its own (links to this build's programs) keeps the
# developer's own interactive sandbox out of it.
#
# Usage: second_run_test.sh <build-dir>
set -euo pipefail

build="$(cd "$1" && pwd)"
sandbox="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/sandbox.sh"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/velmora-second-run.XXXXXX")"
first=""
cleanup() {
  if [[ -n "$first" ]]; then
    kill -TERM "$first" 2>/dev/null || true
    wait "$first" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { printf 'FAIL: %s\n' "$*" >&2; [[ -f "$scratch/first.log" ]] && tail -n 20 "$scratch/first.log" >&2; exit 1; }
# Polls a command for up to $1 seconds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

copy="$scratch/build"
mkdir -p "$copy/src" "$copy/tests/standin"
cp "$build/CMakeCache.txt" "$copy/"
ln -s "$build/src/velmora" "$copy/src/velmora"
for tool in velmora_standin velmora_notification_standin; do
  ln -s "$build/tests/standin/$tool" "$copy/tests/standin/$tool"
done
dir="$copy/standin/interactive"

env -u DISPLAY "$sandbox" --interactive "$copy" -- --hidden >"$scratch/first.log" 2>&1 &
first=$!
page_loaded() { grep -qF '"path":"/app?' "$dir/standin-requests.jsonl" 2>/dev/null; }
wait_until 60 page_loaded || fail "the first run's program did not load the service page"

# The first run's program, seen from outside its namespaces, and its display.
program_pid() {
  local p
  for p in $(pgrep -x velmora); do
    [[ "$(readlink "/proc/$p/cwd" 2>/dev/null)" == "$(readlink "/proc/$first/cwd")" ]] || continue
    grep -qzx "SANDBOX_DIR=$dir" "/proc/$p/environ" 2>/dev/null && { echo "$p"; return 0; }
  done
  return 1
}
pid="$(program_pid)" || fail "cannot find the first run's program"
display="$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^DISPLAY=//p')"
shown() {
  nsenter -t "$pid" -m -n -- env DISPLAY="$display" xdotool search --onlyvisible --name '^Velmora' \
    >/dev/null 2>&1
}
shown && fail "the window is shown although the program started hidden"

# The sandbox's own files so far (its logs and settings, and the runtime
# folder with the session bus), with their sizes; the program's home folder
# changes as the program runs.
before="$(cd "$dir" && find . run -maxdepth 1 ! -type d -printf '%p %s\n' | LC_ALL=C sort)"
grep -q '^run/' <<<"$before" || fail "no session bus socket in $dir/run"

second_status=0
timeout 60 env -u DISPLAY "$sandbox" --interactive "$copy" >"$scratch/second.log" 2>&1 || second_status=$?
((second_status == 0)) || { cat "$scratch/second.log" >&2; fail "the second start ended with status $second_status"; }
grep -q "already runs" "$scratch/second.log" || { cat "$scratch/second.log" >&2; fail "the second start did not say that one runs"; }
wait_until 20 shown || fail "the first run's window was not shown again"
kill -0 "$first" 2>/dev/null || fail "the first run ended"
[[ "$(pgrep -x velmora | while read -r p; do grep -qzx "SANDBOX_DIR=$dir" "/proc/$p/environ" 2>/dev/null && echo "$p"; done)" == "$pid" ]] ||
  fail "a second program runs"

# Nothing of the first run was removed or emptied (its logs may only grow).
while read -r file size; do
  [[ -e "$dir/$file" || -S "$dir/$file" ]] || fail "the second start removed $file"
  now="$(stat -c %s "$dir/$file")"
  ((now >= size)) || fail "the second start emptied $file ($size bytes, now $now)"
done <<<"$before"
echo "second run: all checks passed"
