#!/usr/bin/env bash
# Benchmarks reading outside files in children of the worker parent against the services
# given in BEFORE_BINS (tandrel-core builds of older commits), measured in turn so that a
# shared machine's load falls on all alike:
# - back-to-back page reads (GET /ude/archive/read of the 200 KB images of a stored 50-image
#   cbz over one kept-alive connection), and `bsdtar -xOf` reading the same entry;
# - page reads a second with 8 clients at once, the services pinned to 4 cores;
# - EPUB chapter reads (GET /ude/epub/chapter of a 40-chapter book), back to back;
# - the service's peak resident memory around extracting a tar.gz of 200,000 empty files
#   that share one 3,766-byte path;
# - POST /ude/archive/extract of a tar of 20,000 small files, and `bsdtar -xf` of it.
# Prints medians. Run on demand, never in CI:  bench/run_archive_child_bench.sh
# Settings: RUNS (default 5), BUILD_DIR (default build/bench), SERVICE_BIN (the service
# measured instead of this tree's Release build), BEFORE_BINS ("label=path ..." services to
# compare with).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}

source "$root/bench/bench_lib.sh"
require_tools bsdtar python3 taskset
choose_service_bin

work=$(mktemp -d /tmp/tandrel-child-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the files"
/usr/bin/python3 - "$work" <<'PY'
import io, os, random, sys, tarfile, zipfile
work = sys.argv[1]
random.seed(1)
with zipfile.ZipFile(f"{work}/pages.cbz", "w", zipfile.ZIP_STORED) as z:
    for i in range(50):
        z.writestr(f"pages/{i:02}.jpg", os.urandom(200 << 10))
chapter = lambda i: ("<?xml version='1.0' encoding='utf-8'?><html xmlns='http://www.w3.org/1999/xhtml'>"
                     f"<head><title>{i}</title></head><body>" +
                     "".join(f"<p>Paragraph {j} of chapter {i}, with some words to read.</p>"
                             for j in range(400)) + "</body></html>")
with zipfile.ZipFile(f"{work}/book.epub", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
    z.writestr("META-INF/container.xml",
               "<?xml version='1.0'?><container version='1.0' xmlns='urn:oasis:names:tc:opendocument:xmlns:container'>"
               "<rootfiles><rootfile full-path='OEBPS/content.opf' media-type='application/oebps-package+xml'/>"
               "</rootfiles></container>")
    items = "".join(f"<item id='c{i}' href='c{i}.xhtml' media-type='application/xhtml+xml'/>" for i in range(40))
    spine = "".join(f"<itemref idref='c{i}'/>" for i in range(40))
    z.writestr("OEBPS/content.opf",
               "<?xml version='1.0'?><package xmlns='http://www.idpf.org/2007/opf' version='3.0'>"
               f"<metadata><dc:title xmlns:dc='http://purl.org/dc/elements/1.1/'>Bench</dc:title></metadata>"
               f"<manifest>{items}</manifest><spine>{spine}</spine></package>")
    for i in range(40):
        z.writestr(f"OEBPS/c{i}.xhtml", chapter(i))
name = "/".join(["d" * 250] * 15)[:3766 - 5] + "/file"
with tarfile.open(f"{work}/flood.tar.gz", "w:gz", format=tarfile.GNU_FORMAT) as tar:
    for _ in range(200000):
        tar.addfile(tarfile.TarInfo(name), io.BytesIO(b""))
with tarfile.open(f"{work}/small.tar", "w") as tar:
    for i in range(20000):
        data = os.urandom(random.randint(100, 4000))
        info = tarfile.TarInfo(f"files/{i // 1000:02}/{i:05}.bin")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
PY
ls -l "$work/flood.tar.gz" | awk '{ print "flood.tar.gz:", $5, "bytes" }'


# The services run on four cores.
SERVICE_CPUS=0-3
services=()
for item in ${BEFORE_BINS:-} "now=$service_bin"; do
  read -r pid port < <(start_named "${item#*=}")
  pids+=("$pid")
  services+=("${item%%=*}" "$port" "$pid")
done

echo "medians of $runs rounds"
/usr/bin/python3 - "$work" "$runs" "${services[@]}" <<'PY'
import http.client, json, shutil, statistics, subprocess, sys, threading, time, urllib.parse
work, runs = sys.argv[1], int(sys.argv[2])
services = [(sys.argv[i], int(sys.argv[i + 1]), int(sys.argv[i + 2]))
            for i in range(3, len(sys.argv), 3)]
def get(conn, route, **query):
    conn.request("GET", route + "?" + urllib.parse.urlencode(query))
    reply = conn.getresponse()
    body = reply.read()
    assert reply.status == 200, body[:200]
    return body
def post(conn, route, body):
    conn.request("POST", route, json.dumps(body))
    reply = conn.getresponse()
    return reply.status, reply.read()
def timed(call):
    started = time.perf_counter()
    call()
    return (time.perf_counter() - started) * 1000
def peak_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
def show(name, value, unit):
    print("%-44s %10.2f %s" % (name, value, unit))
conns = {label: http.client.HTTPConnection("127.0.0.1", port) for label, port, _ in services}
cbz = f"{work}/pages.cbz"

reads = {label: [] for label, _, _ in services}
tool = []
for i in range(runs * 40):
    entry = f"pages/{i % 50:02}.jpg"
    for label, _, _ in services:
        reads[label].append(timed(lambda: get(conns[label], "/ude/archive/read", path=cbz, entry=entry)))
    tool.append(timed(lambda: subprocess.run(["bsdtar", "-xOf", cbz, entry],
                                             stdout=subprocess.DEVNULL, check=True)))
for label, _, _ in services:
    show(f"page read: {label}", statistics.median(reads[label]), "ms")
show("page read: bsdtar -xOf", statistics.median(tool), "ms")

def clients(port, n, seconds):
    done = [0] * n
    stop = time.perf_counter() + seconds
    def client(k):
        conn = http.client.HTTPConnection("127.0.0.1", port)
        i = k
        while time.perf_counter() < stop:
            get(conn, "/ude/archive/read", path=cbz, entry=f"pages/{i % 50:02}.jpg")
            done[k] += 1
            i += n
    threads = [threading.Thread(target=client, args=(k,)) for k in range(n)]
    for t in threads: t.start()
    for t in threads: t.join()
    return sum(done) / seconds
rates = {label: [] for label, _, _ in services}
for _ in range(runs):
    for label, port, _ in services:
        rates[label].append(clients(port, 8, 3))
for label, _, _ in services:
    show(f"page reads a second, 8 clients: {label}", statistics.median(rates[label]), "/s")

book = f"{work}/book.epub"
chapters = {label: [] for label, _, _ in services}
for i in range(runs * 20):
    for label, _, _ in services:
        chapters[label].append(timed(lambda: get(conns[label], "/ude/epub/chapter", path=book, index=str(i % 40))))
for label, _, _ in services:
    show(f"epub chapter read: {label}", statistics.median(chapters[label]), "ms")

for label, _, pid in services:
    before = peak_kib(pid)
    shutil.rmtree(f"{work}/flood", ignore_errors=True)
    status, body = post(conns[label], "/ude/archive/extract",
                        {"path": f"{work}/flood.tar.gz", "targetDir": f"{work}/flood"})
    show(f"200,000-name tar.gz: {label} peak grows", (peak_kib(pid) - before) / 1024, "MiB")
    print("    ", status, body[:120])
shutil.rmtree(f"{work}/flood", ignore_errors=True)

extracts = {label: [] for label, _, _ in services}
bsdtar = []
for _ in range(runs):
    for label, _, _ in services:
        shutil.rmtree(f"{work}/out", ignore_errors=True)
        extracts[label].append(timed(lambda: post(conns[label], "/ude/archive/extract",
                                                  {"path": f"{work}/small.tar", "targetDir": f"{work}/out"})))
    shutil.rmtree(f"{work}/out", ignore_errors=True)
    import os
    os.makedirs(f"{work}/out")
    bsdtar.append(timed(lambda: subprocess.run(["bsdtar", "-xf", f"{work}/small.tar", "-C", f"{work}/out"], check=True)))
for label, _, _ in services:
    show(f"extract 20,000-file tar: {label}", statistics.median(extracts[label]), "ms")
show("extract 20,000-file tar: bsdtar -xf", statistics.median(bsdtar), "ms")
shutil.rmtree(f"{work}/out", ignore_errors=True)
PY
