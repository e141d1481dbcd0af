#!/usr/bin/env bash
# Library routes under load: time per request (median of the runs) and sqlite3 children
# started per request, for a catalog merge of 500 items, the list and a search over a full
# catalog, an exposures record of 500 new items and then of the same 500 again, and a ranking
# over 30 days of activity; each time also as a multiple of one bare sqlite3 child (the shell
# started on the same database with "SELECT 1;", median of 31). The times come from a service
# that runs the real shell; the children from a second service whose shell is a stand-in
# that notes each start and runs the real one (the stand-in's own start would add to every
# time).
# Usage: bench/run_gallery_bench.sh [runs]
# Settings: BUILD_DIR (default build/bench), ONLY (a regular expression: only the cases whose
# name matches, e.g. ONLY=exposures).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${1:-5}
only=${ONLY:-}
work=$(mktemp -d)
source "$root/bench/bench_lib.sh"
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT
require_tools python3 sqlite3
build_bench tandrel-core

real_sqlite3=$(command -v sqlite3)
cat >"$work/sqlite3" <<WRAP
#!/bin/sh
echo x >>"$work/children"
exec "$real_sqlite3" "\$@"
WRAP
chmod +x "$work/sqlite3"
: >"$work/children"

cat >"$work/bench.py" <<'PY'
import json, os, re, statistics, subprocess, sys, time, urllib.request

port, work, runs, db, sqlite3, mode, only = sys.argv[1:8]
runs = int(runs)
children_file = os.path.join(work, "children")

def children():
    with open(children_file) as f:
        return sum(1 for _ in f)

def request(method, path, body=None):
    data = body.encode() if body is not None else None
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path), data=data, method=method)
    before = children()
    start = time.perf_counter()
    with urllib.request.urlopen(req, timeout=600) as reply:
        reply.read()
        status = reply.status
    elapsed = time.perf_counter() - start
    assert status == 200, status
    return elapsed, children() - before

def bare_child():
    start = time.perf_counter()
    subprocess.run([sqlite3, "-batch", "-bail", "-cmd", ".timeout 5000", db], input=b"SELECT 1;",
                   stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start

bare = statistics.median(bare_child() for _ in range(31)) if mode == "time" else 0
if mode == "time":
    print("bare\t%.3f" % (bare * 1000))

def measure(name, make):
    if only and not re.search(only, name):
        return
    values = []
    for run in range(runs):
        method, path, body = make(run)
        elapsed, started = request(method, path, body)
        values.append(elapsed if mode == "time" else started)
    print("%s\t%s" % (name, statistics.median(values) * 1000 if mode == "time"
                      else statistics.median(values)))

def merge_body(run, count=500):
    items = [{"gid": "%d-%d" % (run, i), "token": "t%d" % i, "title": "Gallery title %d" % i,
              "subcategory": "Manga", "uploader": "up%d" % (i % 37), "rating": 4.5,
              "pageCount": 20 + i, "postedAt": 1700000000000 + i,
              "tags": ["female:tag %d" % (i % 50), "language:english", "artist:a%d" % (i % 9)]}
             for i in range(count)]
    return json.dumps({"items": items, "feedSource": "popular",
                       "collectedAt": int(time.time() * 1000) + run})

measure("catalog merge, 500 new items", lambda r: ("POST", "/gallery/catalog/merge", merge_body(r)))
measure("catalog merge, 500 items again", lambda r: ("POST", "/gallery/catalog/merge", merge_body(0)))
measure("catalog list, 1000 entries", lambda r: ("GET", "/gallery/catalog/list", None))
measure("catalog search, 200 of 1000 match", lambda r: ("POST", "/gallery/catalog/search",
                                                        json.dumps({"query": "language:english"})))
measure("catalog search, no match", lambda r: ("POST", "/gallery/catalog/search",
                                               json.dumps({"query": "nothing like it"})))

# Each run's first record is of 500 items new to the store; its second of the same 500 again,
# all repeats within the window.
def exposures_body(run):
    return json.dumps({"items": [{"gid": "e%d-%d" % (run, i), "token": "t", "surface": "home"}
                                 for i in range(500)]})
if not only or re.search(only, "exposures record"):
    new, again = [], []
    for run in range(runs):
        body = exposures_body(run)
        first = request("POST", "/recommendation/exposures/record", body)
        second = request("POST", "/recommendation/exposures/record", body)
        new.append(first[0] if mode == "time" else first[1])
        again.append(second[0] if mode == "time" else second[1])
    scale = 1000 if mode == "time" else 1
    print("exposures record, 500 new\t%s" % (statistics.median(new) * scale))
    print("exposures record, the same 500 again\t%s" % (statistics.median(again) * scale))

now = int(time.time() * 1000)
if not only or re.search(only, "activity ranking"):
    rows = ["BEGIN;"]
    for i in range(30000):
        rows.append("INSERT INTO activity_events (type, gid, token, title, at) VALUES "
                    "('view', 'g%d', 't', 'T', %d);" % (i % 2000, now - (i * 86400) % 2592000000))
    rows.append("COMMIT;")
    subprocess.run([sqlite3, "-batch", "-bail", db], input="\n".join(rows).encode(), check=True)
measure("activity ranking, 30d over 30,000 events", lambda r: ("POST", "/activity/ranking",
                                                               json.dumps({"window": "30d",
                                                                           "type": "view"})))
measure("activity ranking, 4h over 30,000 events", lambda r: ("POST", "/activity/ranking",
                                                              json.dumps({"window": "4h",
                                                                          "type": "view"})))
PY

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
db="$work/data/tandrel-core.sqlite3"
start_service
python3 "$work/bench.py" "$service_port" "$work" "$runs" "$db" "$real_sqlite3" time "$only" \
  >"$work/times"
stop_service
# The counting pass runs each case once.
start_service env TANDREL_SQLITE3="$work/sqlite3"
python3 "$work/bench.py" "$service_port" "$work" 1 "$db" "$real_sqlite3" count "$only" \
  >"$work/counts"
stop_service
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

bare=$(awk -F'\t' '$1 == "bare" { print $2 }' "$work/times")
printf 'one bare sqlite3 child: %.1f ms\n' "$bare"
printf '%-44s %10s %9s %9s\n' "case (median of $runs)" "ms" "children" "x bare"
awk -F'\t' -v bare="$bare" 'NR == FNR { kids[$1] = $2; next }
  $1 != "bare" { printf "%-44s %10.1f %9d %9.1f\n", $1, $2, kids[$1], $2 / bare }' \
  "$work/counts" "$work/times"
