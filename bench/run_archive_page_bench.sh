#!/usr/bin/env bash
# Benchmarks the two reading routes every change to the archive worker must keep fast: a page
# read (GET /ude/archive/read of one stored image of a 50-image cbz, over a kept-alive
# connection, back to back) and a 7z listing (GET /ude/archive/images of a 7z of 2,000 small
# images), beside a whole `bsdtar -xOf` process reading the same page.
# With BEFORE_BIN (a tandrel-core built from an older commit, its worker beside it) both
# services run side by side and every measurement alternates between them, so that a shared
# machine's load falls on both alike. Prints medians. Run on demand, never in CI:
#   BEFORE_BIN=... bench/run_archive_page_bench.sh
# Settings: RUNS (default 5: page reads run 40 times as often, listings 6 times), BUILD_DIR
# (default build/bench), SERVICE_BIN (the service measured instead of this tree's Release
# build), BEFORE_BIN.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}

source "$root/bench/bench_lib.sh"
require_tools bsdtar 7z python3
choose_service_bin

work=$(mktemp -d /tmp/tandrel-page-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
random.seed(1)
with zipfile.ZipFile(f"{work}/pages.cbz", "w", zipfile.ZIP_STORED) as z:
    for i in range(50):
        z.writestr(f"pages/{i:02}.jpg", os.urandom(random.randint(150 << 10, 400 << 10)))
os.makedirs(f"{work}/icons", exist_ok=True)
for i in range(2000):
    with open(f"{work}/icons/{i:04}.png", "wb") as f:
        f.write(b"png" * 30)
PY
(cd "$work" && 7z a -bd -mx=5 icons.7z icons >/dev/null && rm -rf icons)

read -r pid port < <(start_named "$service_bin")
pids+=("$pid")
services=("after" "$port")
if [[ -n "${BEFORE_BIN:-}" ]]; then
  read -r pid before_port < <(start_named "$BEFORE_BIN")
  pids+=("$pid")
  services=("before" "$before_port" "${services[@]}")
fi
echo "medians (page reads: $((runs * 40)), 7z listings: $((runs * 6)))"
python3 - "$work" "$runs" "${services[@]}" <<'PY'
import http.client, json, statistics, subprocess, sys, time, urllib.parse
work, runs = sys.argv[1], int(sys.argv[2])
services = [(sys.argv[i], http.client.HTTPConnection("127.0.0.1", int(sys.argv[i + 1])))
            for i in range(3, len(sys.argv), 2)]
def timed(call):
    started = time.perf_counter()
    body = call()
    return body, (time.perf_counter() - started) * 1000
def get(conn, route, **query):
    conn.request("GET", route + "?" + urllib.parse.urlencode(query))
    return conn.getresponse().read()
def show(name, times):
    print("%-34s %8.2f ms" % (name, statistics.median(times)))

cbz = f"{work}/pages.cbz"
reads = {label: [] for label, _ in services}
tool = []
for i in range(runs * 40):
    entry = f"pages/{i % 50:02}.jpg"
    for label, conn in services:
        body, ms = timed(lambda: get(conn, "/ude/archive/read", path=cbz, entry=entry))
        assert json.loads(body)["ok"], body[:200]
        reads[label].append(ms)
    if i % 4 == 0:
        tool.append(timed(lambda: subprocess.run(["bsdtar", "-xOf", cbz, entry],
                                                 stdout=subprocess.DEVNULL, check=True))[1])
listings = {label: [] for label, _ in services}
for _ in range(runs * 6):
    for label, conn in services:
        body, ms = timed(lambda: get(conn, "/ude/archive/images", path=f"{work}/icons.7z"))
        assert len(json.loads(body)["images"]) == 2000, body[:200]
        listings[label].append(ms)
for label, _ in services:
    show(f"cbz page read: {label}", reads[label])
show("cbz page read: bsdtar -xOf", tool)
for label, _ in services:
    show(f"2,000-entry 7z images: {label}", listings[label])
if len(services) == 2:
    for name, table in (("page read", reads), ("7z images", listings)):
        print("%-34s %8.3f" % (f"{name}: after / before",
                                 statistics.median(table["after"]) / statistics.median(table["before"])))
PY
