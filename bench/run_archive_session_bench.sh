#!/usr/bin/env bash
# Benchmarks reading a book page after page, the work a reading session serves without a
# fork (archive/archive_sessions.h), beside an older build in turn:
# - a solid cb7 (30 pages of 3,000,000 bytes of made-up words in one solid LZMA2 block, as
#   `7z a -ms=on` writes it) read page by page in order, against bsdtar extracting the whole
#   file (bsdtar -xOf, all pages);
# - the first page of a book no child has open (a new copy of a stored cbz each time);
# - the chapters of an EPUB of 40 chapters read in order;
# - 8 clients each reading its own stored cbz of 50 pages in order, side by side: pages a
#   second in all (more books than children may wait, so the least recently used end).
# With BEFORE_BIN (a tandrel-core built from an older commit, its worker beside it) both
# services run side by side and every round alternates between them. Prints medians. Run
# on demand, never in CI:  BEFORE_BIN=... bench/run_archive_session_bench.sh
# Settings: RUNS (default 3 rounds), BUILD_DIR (default build/bench), SERVICE_BIN (the
# service measured instead of this tree's Release build), BEFORE_BIN.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-3}

source "$root/bench/bench_lib.sh"
require_tools bsdtar 7z python3
choose_service_bin

work=$(mktemp -d /tmp/tandrel-session-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the books (the solid cb7 takes a minute)"
PYTHONPATH="$root/bench" python3 - "$work" <<'PY'
import os, random, sys, zipfile
from bench_text import text_maker
work = sys.argv[1]
random.seed(1)
text = text_maker()
os.makedirs(f"{work}/solid", exist_ok=True)
for i in range(30):
    with open(f"{work}/solid/{i:02}.jpg", "wb") as f:
        f.write(text(3_000_000))
for b in range(8):
    with zipfile.ZipFile(f"{work}/book{b}.cbz", "w", zipfile.ZIP_STORED) as z:
        for i in range(50):
            z.writestr(f"pages/{i:02}.jpg", os.urandom(random.randint(150 << 10, 400 << 10)))
with zipfile.ZipFile(f"{work}/book.epub", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
    z.writestr("META-INF/container.xml",
               '<?xml version="1.0"?><container version="1.0" '
               'xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>'
               '<rootfile full-path="OEBPS/content.opf" '
               'media-type="application/oebps-package+xml"/></rootfiles></container>')
    items = "".join(f'<item id="c{i}" href="c{i}.xhtml" media-type="application/xhtml+xml"/>'
                    for i in range(40))
    spine = "".join(f'<itemref idref="c{i}"/>' for i in range(40))
    z.writestr("OEBPS/content.opf",
               '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" '
               'version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">'
               f'<dc:title>Bench</dc:title></metadata><manifest>{items}</manifest>'
               f'<spine>{spine}</spine></package>')
    for i in range(40):
        body = "".join(f"<p>{text(300).decode()}</p>" for _ in range(100))
        z.writestr(f"OEBPS/c{i}.xhtml",
                   '<?xml version="1.0"?><html xmlns="http://www.w3.org/1999/xhtml">'
                   f"<head><title>{i}</title></head><body>{body}</body></html>")
PY
(cd "$work/solid" && 7z a -bd -ms=on ../solid.cb7 ./*.jpg >/dev/null && cd .. && rm -rf solid)

read -r pid port < <(start_named "$service_bin")
pids+=("$pid")
services=("after" "$port")
if [[ -n "${BEFORE_BIN:-}" ]]; then
  read -r pid before_port < <(start_named "$BEFORE_BIN")
  pids+=("$pid")
  services=("before" "$before_port" "${services[@]}")
fi
echo "medians of $runs rounds"
python3 - "$work" "$runs" "${services[@]}" <<'PY'
import http.client, json, shutil, statistics, subprocess, sys, threading, time, urllib.parse
work, runs = sys.argv[1], int(sys.argv[2])
services = [(sys.argv[i], int(sys.argv[i + 1])) for i in range(3, len(sys.argv), 2)]
labels = [label for label, _ in services]

def connect(port):
    return http.client.HTTPConnection("127.0.0.1", port, timeout=600)
def get(conn, route, **query):
    conn.request("GET", route + "?" + urllib.parse.urlencode(query))
    reply = conn.getresponse()
    body = reply.read()
    assert reply.status == 200, body[:300]
    return body
def timed(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started

results = {}
def note(name, label, value):
    results.setdefault(name, {}).setdefault(label, []).append(value)

cb7 = f"{work}/solid.cb7"
pages = [f"{i:02}.jpg" for i in range(30)]
copies = 0
for round_ in range(runs):
    note("solid cb7, whole file: bsdtar -xOf (s)", "tool",
         timed(lambda: subprocess.run(["bsdtar", "-xOf", cb7], stdout=subprocess.DEVNULL,
                                      check=True)))
    for label, port in services:
        conn = connect(port)
        def solid():
            get(conn, "/ude/archive/images", path=cb7)
            for page in pages:
                body = get(conn, "/ude/archive/read", path=cb7, entry=page)
                assert b'"ok":true' in body, body[:300]
        note("solid cb7, 30 pages in order (s)", label, timed(solid))
        # A new file each time: no child has it open.
        firsts = []
        for _ in range(20):
            copies += 1
            fresh = f"{work}/fresh{copies}.cbz"
            shutil.copyfile(f"{work}/book0.cbz", fresh)
            firsts.append(timed(lambda: get(conn, "/ude/archive/read", path=fresh,
                                            entry="pages/00.jpg")) * 1000)
        note("first page of a new book (ms)", label, statistics.median(firsts))
        epub = f"{work}/book.epub"
        def chapters():
            get(conn, "/ude/epub/spine", path=epub)
            for i in range(40):
                get(conn, "/ude/epub/chapter", path=epub, index=str(i))
        note("EPUB spine and 40 chapters in order (ms)", label, timed(chapters) * 1000)
        conn.close()

        counts = [0] * 8
        def reader(b):
            c = connect(port)
            for i in range(100):
                get(c, "/ude/archive/read", path=f"{work}/book{b}.cbz",
                    entry=f"pages/{i % 50:02}.jpg")
                counts[b] += 1
            c.close()
        threads = [threading.Thread(target=reader, args=(b,)) for b in range(8)]
        started = time.perf_counter()
        for t in threads: t.start()
        for t in threads: t.join()
        note("8 clients, 8 books side by side (pages/s)", label,
             sum(counts) / (time.perf_counter() - started))

for name, table in results.items():
    for label, values in table.items():
        print("%-46s %-7s %10.3f" % (name, label, statistics.median(values)))
tool = statistics.median(results["solid cb7, whole file: bsdtar -xOf (s)"]["tool"])
for label in labels:
    print("%-46s %-7s %10.2f" % ("solid cb7 in order / bsdtar whole", label,
                               statistics.median(results["solid cb7, 30 pages in order (s)"][label]) / tool))
PY
