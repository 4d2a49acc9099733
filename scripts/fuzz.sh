#!/bin/sh
# Builds the libFuzzer targets with clang in build-fuzz/ and runs each for a
# share of a bounded time: the URL parser, and a page message from its raw
# text to the program's answer. Usage: scripts/fuzz.sh [seconds]  (default 60,
# split between the two). Fails (non-zero exit) when a fuzzer reports a finding.
set -eu
seconds="${1:-60}"
url_seconds=$((seconds / 2))
call_seconds=$((seconds - url_seconds))
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DVELMORA_FUZZ=ON -DVELMORA_BUILD_GTK=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" fuzz_url fuzz_page_call

corpus="$build/fuzz-corpus/url"
mkdir -p "$corpus"
# Seed with the inputs of the conformance data when it is there.
testdata="$root/../shared/testdata/wpt/urltestdata.json"
if [ -f "$testdata" ] && [ -z "$(ls -A "$corpus")" ] && command -v python3 >/dev/null; then
  python3 - "$testdata" "$corpus" <<'PY'
import json, sys, hashlib, os
for case in json.load(open(sys.argv[1], encoding="utf-8", errors="surrogatepass")):
    if isinstance(case, dict):
        data = case["input"].encode("utf-8", "surrogatepass")
        with open(os.path.join(sys.argv[2], hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)
PY
fi

# Page messages as the bridge posts them; the first byte picks the sending page
# ("0" the service page, "1" the rail, "2" an http page, "3" a link view) and
# "@K@" stands for the launch's key; each page's document has the serial 1.
calls="$build/fuzz-corpus/page-call"
mkdir -p "$calls"
if [ -z "$(ls -A "$calls")" ]; then
  seed() { printf '%s' "$2" >"$calls/$1"; }
  seed notify '0{"cmd":"notify","args":"{\"title\":\"Hai\",\"body\":\"b\"}","key":"@K@","doc":1}'
  seed unread '0{"cmd":"set_unread","args":"{\"n\":4294967295}","key":"@K@","doc":1}'
  seed print '0{"cmd":"print_page","args":"{}","key":"@K@","doc":1}'
  seed links '0{"cmd":"set_links","args":"{\"links\":[{\"id\":7,\"name\":\"M\",\"url\":\"https://a.example/\",\"color\":\"#112233\",\"letter\":\"M\",\"open_in\":\"app\",\"shared\":true},[8,\"n\",\"http://b.example/\",\"c\",\"l\",\"browser\"]]}","key":"@K@","doc":1}'
  seed open '1{"cmd":"open_link","args":"{\"id\":\"7\"}","key":"@K@","doc":1}'
  seed action '1{"cmd":"rail_action","args":"{\"action\":\"manage\"}","key":"@K@","doc":1}'
  seed module '0{"cmd":"plugin:window|title","args":"{}","key":"@K@","doc":1}'
  seed http '2{"cmd":"notify","args":"{\"title\":\"t\",\"body\":\"\"}","key":"@K@","doc":1}'
  seed linkview '3{"cmd":"set_links","args":"{\"links\":[]}","key":"@K@","doc":1}'
  seed surrogate '0{"cmd":"notify","args":"{\"title\":\"\\ud800\",\"body\":\"\"}","key":"@K@","doc":1}'
fi

cd "$build"
"$build/tests/url/fuzz/fuzz_url" -max_total_time="$url_seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" "$corpus"
"$build/tests/url/fuzz/fuzz_page_call" -max_total_time="$call_seconds" -timeout=10 \
  -rss_limit_mb=2048 -max_len=65536 -artifact_prefix="$build/page-call-" "$calls"
