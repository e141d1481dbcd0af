#!/usr/bin/env bash
# Benchmarks archive extraction and image reading through the running service against the
# standard tools: a 200 MiB tar.gz (POST /ude/archive/extract against bsdtar -xzf), a zip of
# 2,000 small images (against unzip), and reading every page of a 500-page cbz one by one
# through GET /ude/archive/read (against unzip -p of each page). Each runs RUNS times
# (default 5); outputs are removed between runs. Reports the median wall-clock seconds.
# Run on demand, never in CI:  bench/run_archive_bench.sh
# Settings: RUNS, BUILD_DIR (default build/bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}

source "$root/bench/bench_lib.sh"
require_tools bsdtar zip unzip python3 curl

echo "building the service (Release) in $build"
build_bench tandrel-core
service_bin="$build/tandrel-core"

work=$(mktemp -d /tmp/tandrel-archive-bench-XXXXXX)
service_pid=""
cleanup() {
  if [[ -n "$service_pid" ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the archives"
python3 - "$work" <<'PY'
import os, random, sys
work = sys.argv[1]
random.seed(1)
words = [bytes(random.choices(b"abcdefghijklmnopqrstuvwxyz", k=random.randint(2, 9))) for _ in range(4000)]
def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(random.choices(words, k=512)) + b"\n"
    return bytes(out[:n])
os.makedirs(f"{work}/big", exist_ok=True)
for i in range(20):  # 200 MiB: text and noise, so inflate has real work
    with open(f"{work}/big/part{i:02}.bin", "wb") as f:
        f.write(text(8 << 20) if i % 2 == 0 else os.urandom(8 << 20))
        f.write(os.urandom(2 << 20))
os.makedirs(f"{work}/images", exist_ok=True)
for i in range(2000):
    with open(f"{work}/images/img{i:04}.jpg", "wb") as f:
        f.write(os.urandom(random.randint(8 << 10, 40 << 10)))
os.makedirs(f"{work}/pages", exist_ok=True)
for i in range(500):
    with open(f"{work}/pages/{i:03}.jpg", "wb") as f:
        f.write(os.urandom(random.randint(150 << 10, 400 << 10)))
PY
(cd "$work" && bsdtar -czf big.tar.gz big && zip -q -r images.zip images && zip -q -0 -r book.cbz pages)

mkdir -p "$work/data"
port=$(free_port)
"$service_bin" --data-dir "$work/data" --port "$port" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
for _ in $(seq 100); do
  grep -q "listening" "$work/service.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening" "$work/service.out" || { echo "service did not start" >&2; exit 1; }

now() { date +%s.%N; }
seconds() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }

# time_runs NAME COMMAND...: runs the command RUNS times after removing $work/out; prints
# the median seconds.
time_runs() {
  local name=$1 start end
  shift
  local times=()
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    start=$(now)
    "$@" >/dev/null
    end=$(now)
    times+=("$(seconds "$start" "$end")")
  done
  printf '%-34s %s s\n' "$name" "$(printf '%s\n' "${times[@]}" | median)"
}

extract() {
  local reply
  reply=$(curl -sf -X POST -d "{\"path\":\"$work/$1\",\"targetDir\":\"$work/out\"}" \
    "http://127.0.0.1:$port/ude/archive/extract")
  [[ $reply == *'"ok":true'* ]] || { echo "extract failed: $reply" >&2; exit 1; }
}

read_pages() {
  python3 - "$port" "$work/book.cbz" <<'PY'
import json, sys, urllib.parse, urllib.request
port, book = sys.argv[1], sys.argv[2]
for i in range(500):
    q = urllib.parse.urlencode({"path": book, "entry": f"pages/{i:03}.jpg"})
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/ude/archive/read?{q}") as r:
        assert json.loads(r.read())["ok"]
PY
}

unzip_pages() {
  for i in $(seq -f '%03g' 0 499); do unzip -p "$work/book.cbz" "pages/$i.jpg" >/dev/null; done
}

echo "medians of $runs runs"
time_runs "tar.gz 200 MiB: service" extract big.tar.gz
time_runs "tar.gz 200 MiB: bsdtar -xzf" bsdtar -xzf "$work/big.tar.gz" -C "$work/out"
time_runs "zip 2,000 images: service" extract images.zip
time_runs "zip 2,000 images: unzip" unzip -q "$work/images.zip" -d "$work/out"
time_runs "cbz 500 pages read: service" read_pages
time_runs "cbz 500 pages read: unzip -p" unzip_pages
