#!/usr/bin/env bash
# Benchmarks the document reading routes against the services given in BEFORE_BINS
# (tandrel-core builds of older commits), measured in turn so that a shared machine's load
# falls on all alike:
# - GET /ude/docx/text of a python-docx report (4,500 paragraphs of styled runs and a table,
#   about 150,000 characters, so the whole document is read);
# - GET /ude/xlsx/text of an XlsxWriter workbook of 10,000 rows of shared strings and
#   numbers, and of the same rows written by its constant-memory mode (inline strings), each
#   read up to the 200,000-character cap (a build that reads inline strings as empty fields
#   reads the whole of the second);
# - GET /ude/epub/spine of books of 500 and 2,014 chapters, with the time per chapter.
# Prints medians of back-to-back requests over one kept-alive connection per service.
# Run on demand, never in CI:  bench/run_document_text_bench.sh
# Settings: RUNS (default 30 requests a document), BUILD_DIR (default build/bench),
# SERVICE_BIN (the service measured instead of this tree's Release build), BEFORE_BINS
# ("label=path ..." services to compare with).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-30}

source "$root/bench/bench_lib.sh"
require_tools python3
choose_service_bin

work=$(mktemp -d /tmp/tandrel-document-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the documents"
# Debian's python3-docx and python3-xlsxwriter load only under /usr/bin/python3.
PYTHONPATH="$root/bench" /usr/bin/python3 - "$work" <<'PY'
import random, sys, zipfile
import docx, xlsxwriter
from bench_text import text_maker
work = sys.argv[1]
random.seed(1)
words = text_maker()(400_000).split()
pick = lambda n: " ".join(random.choice(words).decode() for _ in range(n))

d = docx.Document()
for i in range(4500):
    p = d.add_paragraph()
    for j in range(5):
        r = p.add_run(pick(1) + " ")
        r.bold, r.italic = j % 2 == 0, j % 3 == 0
t = d.add_table(rows=50, cols=4)
for row in t.rows:
    for cell in row.cells:
        cell.text = pick(1)
d.save(f"{work}/report.docx")

for name, options in (("shared", {}), ("inline", {"constant_memory": True})):
    wb = xlsxwriter.Workbook(f"{work}/{name}.xlsx", options)
    ws = wb.add_worksheet()
    for r in range(10000):
        for c in range(6):
            if c % 2 == 0:
                ws.write_string(r, c, random.choice(words).decode()[:3])
            else:
                ws.write_number(r, c, random.randint(0, 99))
    wb.close()

def book(path, chapters):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/epub+zip")
        z.writestr("META-INF/container.xml",
                   "<?xml version='1.0'?><container version='1.0' "
                   "xmlns='urn:oasis:names:tc:opendocument:xmlns:container'><rootfiles>"
                   "<rootfile full-path='OEBPS/content.opf' "
                   "media-type='application/oebps-package+xml'/></rootfiles></container>")
        items = "".join(f"<item id='c{i}' href='text/chapter-{i:05}.xhtml' "
                        "media-type='application/xhtml+xml'/>\n" for i in range(chapters))
        spine = "".join(f"<itemref idref='c{i}'/>\n" for i in range(chapters))
        z.writestr("OEBPS/content.opf",
                   "<?xml version='1.0'?><package xmlns='http://www.idpf.org/2007/opf' "
                   "version='3.0'><metadata><dc:title "
                   "xmlns:dc='http://purl.org/dc/elements/1.1/'>Bench</dc:title></metadata>"
                   f"<manifest>{items}</manifest><spine>{spine}</spine></package>")
        for i in range(chapters):
            z.writestr(f"OEBPS/text/chapter-{i:05}.xhtml", f"<html><body><p>{i}</p></body></html>")
book(f"{work}/book-500.epub", 500)
book(f"{work}/book-2014.epub", 2014)
PY
ls -l "$work"/*.docx "$work"/*.xlsx "$work"/*.epub | awk '{ print $9 ":", $5, "bytes" }'

services=()
for item in ${BEFORE_BINS:-} "now=$service_bin"; do
  read -r pid port < <(start_named "${item#*=}")
  pids+=("$pid")
  services+=("${item%%=*}" "$port")
done

echo "medians of $runs requests"
/usr/bin/python3 - "$work" "$runs" "${services[@]}" <<'PY'
import http.client, json, statistics, sys, time, urllib.parse
work, runs = sys.argv[1], int(sys.argv[2])
services = [(sys.argv[i], int(sys.argv[i + 1])) for i in range(3, len(sys.argv), 2)]
conns = {label: http.client.HTTPConnection("127.0.0.1", port) for label, port in services}
def get(conn, route, path):
    started = time.perf_counter()
    conn.request("GET", route + "?" + urllib.parse.urlencode({"path": path}))
    reply = conn.getresponse()
    body = reply.read()
    elapsed = (time.perf_counter() - started) * 1000
    assert reply.status == 200, body[:200]
    return elapsed, json.loads(body)
cases = [("docx text, report.docx", "/ude/docx/text", "report.docx"),
         ("xlsx text, shared strings", "/ude/xlsx/text", "shared.xlsx"),
         ("xlsx text, inline strings", "/ude/xlsx/text", "inline.xlsx"),
         ("epub spine, 500 chapters", "/ude/epub/spine", "book-500.epub"),
         ("epub spine, 2,014 chapters", "/ude/epub/spine", "book-2014.epub")]
for name, route, file in cases:
    times = {label: [] for label, _ in services}
    shape = {}
    for _ in range(runs):
        for label, _ in services:  # in turn, so that load falls on all alike
            elapsed, reply = get(conns[label], route, f"{work}/{file}")
            times[label].append(elapsed)
            shape[label] = (len(reply["chapters"]) if "chapters" in reply
                            else len(reply["text"]))
    for label, _ in services:
        median = statistics.median(times[label])
        unit = "chapters" if route.endswith("spine") else "characters"
        line = "%-30s %-8s %8.2f ms  (%d %s" % (name, label, median, shape[label], unit)
        if route.endswith("spine"):
            line += ", %.1f us a chapter" % (median * 1000 / shape[label])
        print(line + ")")
PY
