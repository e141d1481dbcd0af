#!/usr/bin/env bash
# Benchmarks the works the archive reader's processor bound must let through, and what a
# page costs: POST /ude/archive/extract of a 428 MB 7z (LZMA2, 500 files of text), of a 1 GiB
# tar.gz of 20,000 files (also beside a busy loop on every core), of a tar of 200,000
# one-byte files and of a zip of 300,000 empty entries, each against `bsdtar -xf` of the same
# file; and GET /ude/archive/read of one stored page of a 50-page cbz over a kept-alive
# connection. Every service named is measured in turn in each round, so that a shared
# machine's load falls on all alike. Prints medians. Run on demand, never in CI:
#   bench/run_archive_bounds_bench.sh
# Settings: RUNS (default 3 for the extractions; page reads run 100 times as often),
# BUILD_DIR (default build/bench), SERVICE_BIN (the service measured instead of this tree's
# Release build), OTHER_BINS ("label=path ..." of other builds measured beside it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-3}

source "$root/bench/bench_lib.sh"
require_tools bsdtar 7z python3 gzip
choose_service_bin

work=$(mktemp -d /var/tmp/tandrel-bounds-bench-XXXXXX)
pids=()
busy=()
cleanup() {
  for pid in "${pids[@]}" "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the archives in $work"
python3 - "$work" <<'PY'
import io, os, random, sys, tarfile, zipfile
work = sys.argv[1]
random.seed(1)
# Letters, blanks and line feeds at random: text that LZMA2 packs to about five eighths.
letters = bytes(b"abcdefghijklmnopqrstuvwxyz    \n\n"[i % 32] for i in range(256))
os.makedirs(f"{work}/text", exist_ok=True)
for i in range(500):  # 700 MB of text
    with open(f"{work}/text/{i:03}.txt", "wb") as f:
        f.write(os.urandom(1_400_000).translate(letters))
os.makedirs(f"{work}/noise", exist_ok=True)
for i in range(20000):  # 1 GiB that does not compress
    with open(f"{work}/noise/{i:05}.bin", "wb") as f:
        f.write(os.urandom(53687))
with tarfile.open(f"{work}/small.tar", "w") as t:
    for i in range(200000):
        info = tarfile.TarInfo(f"d{i // 1000:03}/f{i:06}")
        info.size = 1
        t.addfile(info, io.BytesIO(b"x"))
with zipfile.ZipFile(f"{work}/empty.zip", "w") as z:
    for i in range(300000):
        z.writestr(f"d{i // 1000:03}/e{i:06}", b"")
with zipfile.ZipFile(f"{work}/pages.cbz", "w", zipfile.ZIP_STORED) as z:
    for i in range(50):
        z.writestr(f"pages/{i:02}.jpg", os.urandom(random.randint(150 << 10, 400 << 10)))
PY
(cd "$work" && 7z a -bd -mx=3 -m0=lzma2 -mmt=8 text.7z text >/dev/null && rm -rf text)
(cd "$work" && tar -cf - noise | gzip -1 >noise.tar.gz && rm -rf noise)
ls -l "$work"/*.7z "$work"/*.tar.gz "$work"/*.tar "$work"/*.zip | awk '{ print $9 ": " $5 " bytes" }'

labels=("this")
bins=("$service_bin")
for pair in ${OTHER_BINS:-}; do
  labels+=("${pair%%=*}")
  bins+=("${pair#*=}")
done
ports=()
for bin in "${bins[@]}"; do
  mkdir -p "$work/data${#ports[@]}"
  port=$(free_port)
  "$bin" --data-dir "$work/data${#ports[@]}" --port "$port" >"$work/out${#ports[@]}" 2>&1 &
  pids+=($!)
  ports+=("$port")
done
for i in "${!ports[@]}"; do
  for _ in $(seq 200); do
    grep -q listening "$work/out$i" 2>/dev/null && break
    sleep 0.05
  done
done

python3 - "$work" "$runs" "${#ports[@]}" "${labels[@]}" "${ports[@]}" <<'PY'
import http.client, json, os, shutil, statistics, subprocess, sys, time, urllib.parse
work, runs, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
labels, ports = sys.argv[4:4 + n], [int(p) for p in sys.argv[4 + n:4 + 2 * n]]
services = [(label, http.client.HTTPConnection("127.0.0.1", port, timeout=3600))
            for label, port in zip(labels, ports)]
def show(name, times, unit, scale=1):
    print("%-52s %9.2f %s" % (name, statistics.median(times) / scale, unit), flush=True)
def extract(conn, name):
    shutil.rmtree(f"{work}/out", ignore_errors=True)
    started = time.perf_counter()
    conn.request("POST", "/ude/archive/extract",
                 json.dumps({"path": f"{work}/{name}", "targetDir": f"{work}/out"}))
    body = json.loads(conn.getresponse().read())
    elapsed = time.perf_counter() - started
    return elapsed if body.get("ok") else None, body
def bsdtar(name):
    shutil.rmtree(f"{work}/out", ignore_errors=True)
    os.makedirs(f"{work}/out")
    started = time.perf_counter()
    subprocess.run(["bsdtar", "-xf", f"{work}/{name}", "-C", f"{work}/out"], check=True)
    return time.perf_counter() - started
def busy_loops(on):
    if not on:
        return []
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(os.cpu_count())]
cases = [("text.7z", False), ("noise.tar.gz", False), ("noise.tar.gz", True),
         ("small.tar", False), ("empty.zip", False)]
for name, loaded in cases:
    times = {label: [] for label, _ in services}
    failures = {label: 0 for label, _ in services}
    tool = []
    for _ in range(runs):
        loops = busy_loops(loaded)
        try:
            for label, conn in services:
                elapsed, body = extract(conn, name)
                if elapsed is None:
                    failures[label] += 1
                    print("  %s %s failed: %s" % (label, name, str(body)[:200]), flush=True)
                else:
                    times[label].append(elapsed)
            tool.append(bsdtar(name))
        finally:
            for loop in loops:
                loop.kill()
    title = name + (" beside a busy loop on every core" if loaded else "")
    for label, _ in services:
        if times[label]:
            show(f"extract {title}: {label}", times[label], "s")
        if failures[label]:
            print("%-52s %9d of %d" % (f"extract {title}: {label} failed", failures[label], runs))
    show(f"extract {title}: bsdtar -xf", tool, "s")
shutil.rmtree(f"{work}/out", ignore_errors=True)

cbz = f"{work}/pages.cbz"
reads = {label: [] for label, _ in services}
for i in range(runs * 100):
    entry = f"pages/{i % 50:02}.jpg"
    for label, conn in services:
        started = time.perf_counter()
        conn.request("GET", "/ude/archive/read?" + urllib.parse.urlencode({"path": cbz, "entry": entry}))
        body = conn.getresponse().read()
        reads[label].append((time.perf_counter() - started) * 1000)
        assert json.loads(body)["ok"]
for label, _ in services:
    show(f"stored cbz page read: {label}", reads[label], "ms")
PY
