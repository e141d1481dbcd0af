#!/usr/bin/env bash
# Library routes under load: time per request (median of the runs) and sqlite3 children
# started per request, for a catalog merge of 500 items, the list and a search over a full
# catalog, an exposures batch of 500, and a ranking over 30 days of activity. The children are
# counted by a stand-in for sqlite3 that notes each start and runs the real shell.
# Usage: bench/run_gallery_bench.sh [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/bench"
runs=${1:-5}
work=$(mktemp -d)
source "$root/bench/bench_lib.sh"
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT
build_bench tandrel-core

real_sqlite3=$(command -v sqlite3)
cat >"$work/sqlite3" <<WRAP
#!/bin/sh
echo x >>"$work/children"
exec "$real_sqlite3" "\$@"
WRAP
chmod +x "$work/sqlite3"
: >"$work/children"

start_service env TANDREL_SQLITE3="$work/sqlite3"

python3 - "$service_port" "$work" "$runs" "$work/data/tandrel-core.sqlite3" "$real_sqlite3" <<'PY'
import json, os, statistics, subprocess, sys, time, urllib.request

port, work, runs, db, sqlite3 = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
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

def measure(name, make):
    times, kids = [], []
    for run in range(runs):
        method, path, body = make(run)
        elapsed, started = request(method, path, body)
        times.append(elapsed)
        kids.append(started)
    print("%-44s %9.1f ms  %5d children" % (name, statistics.median(times) * 1000,
                                           statistics.median(kids)))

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

def exposures_body(run):
    return json.dumps({"items": [{"gid": "e%d-%d" % (run, i), "token": "t", "surface": "home"}
                                 for i in range(500)]})
measure("exposures record, 500 new", lambda r: ("POST", "/recommendation/exposures/record",
                                                exposures_body(r)))
measure("exposures record, 500 repeats", lambda r: ("POST", "/recommendation/exposures/record",
                                                    exposures_body(0)))

now = int(time.time() * 1000)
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
