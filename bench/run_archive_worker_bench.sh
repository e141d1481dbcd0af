#!/usr/bin/env bash
# Benchmarks what reading outside archives in the archive worker costs: one page read (GET
# /ude/archive/read of one image of a 50-image cbz, over a kept-alive connection) against a
# whole `bsdtar -xOf ARCHIVE ENTRY` process reading the same entry, measured in turn; GET
# /ude/archive/images over a 20,000-entry zip and over a 7z of 20,000 files (whose listing
# stops past the 10,000 names it keeps); POST /ude/archive/extract of a 500 MiB zip and
# of a 500 MiB 7z; and the service's peak resident memory before and after GET
# /ude/archive/images of a 7z whose header declares 99,999,999 unpack streams in each of its
# four folders (a few hundred bytes).
# With BEFORE_BIN (a tandrel-core built from an older commit) both services run side by side
# and every measurement alternates between them, so that a shared machine's load falls on
# both alike. Prints medians. Run on demand, never in CI:  bench/run_archive_worker_bench.sh
# Settings: RUNS (default 5; page reads run 10 times as often, listings 3 times, the
# extractions at most 3 times), BUILD_DIR (default build/bench), SERVICE_BIN (the service
# measured instead of this tree's Release build), BEFORE_BIN.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}
big_runs=$((runs < 3 ? runs : 3))

source "$root/bench/bench_lib.sh"
require_tools bsdtar zip 7z python3 curl
choose_service_bin

work=$(mktemp -d /tmp/tandrel-worker-bench-XXXXXX)
before_pid=""
cleanup() {
  # The services were started in a subshell: they are stopped by their pids.
  for pid in ${service_pid:-} $before_pid; do kill "$pid" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the archives"
PYTHONPATH="$root/bench" python3 - "$work" <<'PY'
import os, random, struct, sys, zipfile, zlib
from bench_text import text_maker
work = sys.argv[1]
random.seed(1)
with zipfile.ZipFile(f"{work}/pages.cbz", "w", zipfile.ZIP_STORED) as z:
    for i in range(50):
        z.writestr(f"pages/{i:02}.jpg", os.urandom(random.randint(150 << 10, 400 << 10)))
with zipfile.ZipFile(f"{work}/many.zip", "w", zipfile.ZIP_STORED) as z:
    for i in range(20000):
        z.writestr(f"img/{i:05}.jpg", b"jpg" * 10)
os.makedirs(f"{work}/many/img", exist_ok=True)
for i in range(20000):
    with open(f"{work}/many/img/{i:05}.jpg", "wb") as f:
        f.write(b"jpg" * 10)
text = text_maker()
os.makedirs(f"{work}/big", exist_ok=True)
for i in range(10):  # 500 MiB: text and noise, so the decoders have real work
    with open(f"{work}/big/part{i}.bin", "wb") as f:
        f.write(text(50 << 20) if i % 2 == 0 else os.urandom(50 << 20))

# A 7z of four stored files whose header declares 99,999,999 unpack streams in each folder.
def number(v):
    first, mask, i = 0, 0x80, 0
    while i < 8:
        if v < 1 << (7 * (i + 1)):
            first |= v >> (8 * i)
            break
        first |= mask
        mask >>= 1
        i += 1
    return bytes([first]) + bytes((v >> (8 * j)) & 0xFF for j in range(i))
crc = lambda b: struct.pack("<I", zlib.crc32(b))
datas = [b"1", b"2", b"3", b"4"]
streams = (b"\x06" + number(0) + number(4) + b"\x09" + b"".join(number(1) for _ in datas) +
           b"\x00" + b"\x07\x0b" + number(4) + b"\x00" + b"".join(number(1) + b"\x01\x00" for _ in datas) +
           b"\x0c" + b"".join(number(1) for _ in datas) + b"\x00" +
           b"\x08\x0d" + b"".join(number(99_999_999) for _ in datas) + b"\x00")
names = b"\x00" + b"".join(f"{i}.jpg".encode("utf-16-le") + b"\x00\x00" for i in range(1, 5))
header = (b"\x01\x04" + streams + b"\x00\x05" + number(4) + b"\x11" +
          number(len(names)) + names + b"\x00\x00")
start = struct.pack("<QQ", len(datas), len(header)) + crc(header)
with open(f"{work}/bomb.cb7", "wb") as f:
    f.write(b"7z\xbc\xaf\x27\x1c\x00\x04" + crc(start) + start + b"".join(datas) + header)
PY
(cd "$work" && zip -q -1 -r big.zip big && 7z a -bd -mx=1 -mmt=4 big.7z big >/dev/null)
(cd "$work/many" && 7z a -bd -mx=1 ../many.7z img >/dev/null && cd .. && rm -rf many)
ls -l "$work/bomb.cb7" | awk '{ print "bomb:", $5, "bytes" }'


# bomb LABEL BIN: the service's peak resident memory before and after the 7z bomb.
bomb() {
  local pid port before after started ended reply
  read -r pid port < <(start_named "$2")
  before=$(proc_peak_kib "$pid")
  started=$(date +%s.%N)
  reply=$(curl -s "http://127.0.0.1:$port/ude/archive/images?path=$work/bomb.cb7")
  ended=$(date +%s.%N)
  after=$(proc_peak_kib "$pid")
  kill "$pid"
  echo "  $1 reply: $reply"
  python3 -c "import sys; b, a, s, e = map(float, sys.argv[2:]); print('  %s service peak resident: %.0f MiB before, %.0f MiB after (+%.0f MiB); %.2f s' % (sys.argv[1], b / 1024, a / 1024, (a - b) / 1024, e - s))" \
    "$1" "$before" "$after" "$started" "$ended"
}

echo "the 7z bomb (a service of its own each)"
[[ -n "${BEFORE_BIN:-}" ]] && bomb before "$BEFORE_BIN"
bomb after "$service_bin"

read -r service_pid port < <(start_named "$service_bin")
services=("after" "$port")
if [[ -n "${BEFORE_BIN:-}" ]]; then
  read -r before_pid before_port < <(start_named "$BEFORE_BIN")
  services=("before" "$before_port" "${services[@]}")
fi
echo "medians (page reads: $((runs * 10)), listings: $((runs * 3)), extractions: $big_runs)"
python3 - "$work" "$runs" "$big_runs" "${services[@]}" <<'PY'
import http.client, json, shutil, statistics, subprocess, sys, time, urllib.parse
work, runs, big_runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
services = [(sys.argv[i], http.client.HTTPConnection("127.0.0.1", int(sys.argv[i + 1])))
            for i in range(4, len(sys.argv), 2)]
# The time of a request is that of its reply's bytes; they are parsed and checked after.
def timed(call):
    started = time.perf_counter()
    body = call()
    elapsed = (time.perf_counter() - started) * 1000
    if isinstance(body, bytes):
        body = json.loads(body)
        assert body["ok"], body
    return body, elapsed
def get(conn, route, **query):
    conn.request("GET", route + "?" + urllib.parse.urlencode(query))
    return conn.getresponse().read()
def post(conn, route, body):
    conn.request("POST", route, json.dumps(body))
    return conn.getresponse().read()
def show(name, times, unit="ms", scale=1):
    print("%-40s %9.2f %s" % (name, statistics.median(times) / scale, unit))

cbz = f"{work}/pages.cbz"
reads = {label: [] for label, _ in services}
tool = []
for i in range(runs * 10):
    entry = f"pages/{i % 50:02}.jpg"
    for label, conn in services:
        reads[label].append(timed(lambda: get(conn, "/ude/archive/read", path=cbz, entry=entry))[1])
    tool.append(timed(lambda: subprocess.run(["bsdtar", "-xOf", cbz, entry],
                                             stdout=subprocess.DEVNULL, check=True))[1])
for label, _ in services:
    show(f"page read: {label}", reads[label])
show("page read: bsdtar -xOf", tool)

for name in ("many.zip", "many.7z"):
    listings = {label: [] for label, _ in services}
    for _ in range(runs * 3):
        for label, conn in services:
            body, elapsed = timed(lambda: get(conn, "/ude/archive/images", path=f"{work}/{name}"))
            assert body["total"] > 10000  # a 7z listing stops past the 10,000 names it keeps
            listings[label].append(elapsed)
    for label, _ in services:
        show(f"20,000-entry {name[5:]} images: {label}", listings[label])

for name in ("big.zip", "big.7z"):
    times = {label: [] for label, _ in services}
    for _ in range(big_runs):
        for label, conn in services:
            shutil.rmtree(f"{work}/out", ignore_errors=True)
            times[label].append(timed(lambda: post(conn, "/ude/archive/extract",
                                                   {"path": f"{work}/{name}",
                                                    "targetDir": f"{work}/out"}))[1])
    for label, _ in services:
        show(f"extract 500 MiB {name[4:]}: {label}", times[label], "s", 1000)
shutil.rmtree(f"{work}/out", ignore_errors=True)
PY
