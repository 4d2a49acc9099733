# shellcheck shell=bash
# Sourced by the install and package tests: a scratch folder that goes away on
# exit, a count of failed checks and the checks that add to it.

# Makes $scratch, a new folder named after $1, removed when the script exits.
make_scratch() {
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/velmora-$1.XXXXXX")"
  trap 'rm -rf "$scratch"' EXIT
}

failures=0
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # what, wanted, got
  [[ "$2" == "$3" ]] || fail "$1: wanted '$2', got '$3'"
}

# The value of the cache entry $1 in the build folder $2.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$2/CMakeCache.txt" | head -n 1; }

# Ends the test: status 1 if a check failed, else says that all of $1 passed.
finish() {
  if ((failures)); then
    printf '%d check(s) failed\n' "$failures" >&2
    exit 1
  fi
  echo "$1: all checks passed"
}
