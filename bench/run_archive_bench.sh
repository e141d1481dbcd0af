#!/usr/bin/env bash
# Benchmarks archive extraction and image reading through the running service against the
# standard tools: a 200 MiB tar.gz (POST /ude/archive/extract against bsdtar -xzf), a zip of
# 2,000 small images (against unzip), and reading every page of a 500-page cbz one by one
# through GET /ude/archive/read (against unzip -p of each page). Each runs RUNS times
# (default 5); outputs are removed between runs. Reports the median wall-clock seconds, then
# the median milliseconds of one GET /ude/archive/images over the 500-page cbz and of one
# GET /ude/archive/read of a 1 MiB page (one kept-alive connection, every page of a 60-page
# cbz read RUNS times).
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
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the archives"
PYTHONPATH="$root/bench" python3 - "$work" <<'PY'
import os, random, sys
from bench_text import text_maker
work = sys.argv[1]
random.seed(1)
text = text_maker()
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
os.makedirs(f"{work}/large", exist_ok=True)
for i in range(60):
    with open(f"{work}/large/{i:02}.jpg", "wb") as f:
        f.write(os.urandom(1 << 20))
PY
(cd "$work" && bsdtar -czf big.tar.gz big && zip -q -r images.zip images &&
  zip -q -0 -r book.cbz pages && zip -q -0 -r large.cbz large)

start_service
port=$service_port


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

# One request at a time over a kept-alive connection; prints the median milliseconds.
python3 - "$port" "$work" "$runs" <<'PY'
import http.client, json, statistics, sys, time, urllib.parse
port, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", int(port))
def get(route, **query):
    started = time.perf_counter()
    conn.request("GET", route + "?" + urllib.parse.urlencode(query))
    reply = json.loads(conn.getresponse().read())
    elapsed = (time.perf_counter() - started) * 1000
    assert reply["ok"], reply
    return reply, elapsed
listing = [get("/ude/archive/images", path=f"{work}/book.cbz") for _ in range(runs)]
assert len(listing[0][0]["images"]) == 500
print("%-34s %.1f ms" % ("cbz 500 pages list: service", statistics.median(t for _, t in listing)))
reads = [get("/ude/archive/read", path=f"{work}/large.cbz", entry=f"large/{i:02}.jpg")
         for _ in range(runs) for i in range(60)]
assert reads[0][0]["size"] == 1 << 20
print("%-34s %.1f ms" % ("1 MiB page read: service", statistics.median(t for _, t in reads)))
PY
