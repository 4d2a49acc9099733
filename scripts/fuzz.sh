#!/bin/sh
# Builds the libFuzzer targets with clang in build-fuzz/ and runs the URL
# fuzzer for a bounded time. Usage: scripts/fuzz.sh [seconds]  (default 60)
# Fails (non-zero exit) when the fuzzer reports a finding.
set -eu
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DVELMORA_FUZZ=ON -DVELMORA_BUILD_GTK=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$build" fuzz_url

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

cd "$build"
"$build/tests/url/fuzz/fuzz_url" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" "$corpus"
