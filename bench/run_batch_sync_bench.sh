#!/usr/bin/env bash
# Batches of many writes and the disk: a catalog merge of 10,000 new entries and an exposures
# record of 500 new items, timed through the service (median of the runs; the merge's time
# includes its trim and its list, each one child), then the very batch text the service sent
# replayed on bare sqlite3 children, each on a fresh copy of a just-initialised database:
# the text without its sync line (the shell's own FULL: one disk flush per insert) and with
# "PRAGMA synchronous=NORMAL;" in front. The batch texts are captured from the service by a
# stand-in shell that keeps each child's standard input. Run it on a real disk: on tmpfs a
# flush costs nothing (TMPDIR chooses where the work directory goes).
# Usage: bench/run_batch_sync_bench.sh [runs]
# Settings: BUILD_DIR (default build/bench), SERVICE_BIN (a tandrel-core built elsewhere, e.g.
# an older commit's; then nothing is built).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${1:-5}
work=$(mktemp -d)
source "$root/bench/bench_lib.sh"
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT
require_tools python3 sqlite3
choose_service_bin

real_sqlite3=$(command -v sqlite3)
mkdir -p "$work/sql"
cat >"$work/sqlite3" <<WRAP
#!/bin/sh
f=\$(mktemp "$work/sql/\$(date +%s%N)-XXXXXX")
cat >"\$f"
exec "$real_sqlite3" "\$@" <"\$f"
WRAP
chmod +x "$work/sqlite3"

cat >"$work/bench.py" <<'PY'
import json, os, shutil, statistics, subprocess, sys, time, urllib.request

port, work, runs, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
HEAD = "PRAGMA synchronous=NORMAL;\n"

def request(path, body):
    req = urllib.request.Request("http://127.0.0.1:%s%s" % (port, path), data=body.encode(),
                                 method="POST")
    start = time.perf_counter()
    with urllib.request.urlopen(req, timeout=600) as reply:
        reply.read()
        assert reply.status == 200, reply.status
    return time.perf_counter() - start

def merge_body(run, count=10000):
    items = [{"gid": "%s-%d" % (run, i), "token": "t%d" % i, "title": "Gallery title %d" % i,
              "subcategory": "Manga", "uploader": "up%d" % (i % 37), "rating": 4.5,
              "pageCount": 20 + i, "postedAt": 1700000000000 + i,
              "tags": ["female:tag %d" % (i % 50), "language:english", "artist:a%d" % (i % 9)]}
             for i in range(count)]
    return json.dumps({"items": items, "feedSource": "popular",
                       "collectedAt": int(time.time() * 1000)})

def exposures_body(run):
    return json.dumps({"items": [{"gid": "e%s-%d" % (run, i), "token": "t", "surface": "home"}
                                 for i in range(500)]})

MERGE = ("merge", "/gallery/catalog/merge", merge_body, "INSERT INTO gallery_catalog_entries")
EXPOSURES = ("exposures", "/recommendation/exposures/record", exposures_body,
             "INSERT INTO feed_exposures")

if mode == "capture":
    # One request of each; the batch is the child whose text holds the case's inserts.
    for name, path, body, marker in (MERGE, EXPOSURES):
        request(path, body("capture"))
        texts = []
        for f in sorted(os.listdir(os.path.join(work, "sql"))):
            with open(os.path.join(work, "sql", f)) as t:
                texts.append(t.read())
            os.remove(os.path.join(work, "sql", f))
        batch = [t for t in texts if marker in t]
        assert len(batch) == 1, (name, len(batch))
        sent = batch[0]
        print("%s batch as sent starts with the sync line: %s"
              % (name, "yes" if sent.startswith(HEAD) else "no"))
        with open(os.path.join(work, name + ".sql"), "w") as out:
            out.write(sent[len(HEAD):] if sent.startswith(HEAD) else sent)
elif mode == "service":
    for name, path, body, _ in (MERGE, EXPOSURES):
        times = [request(path, body(run)) for run in range(runs)]
        print("%s\tservice\t%.1f" % (name, statistics.median(times) * 1000))
elif mode == "bare":
    template = os.path.join(work, "template.sqlite3")
    copy = os.path.join(work, "replay.sqlite3")
    def replay(text):
        for side in ("", "-wal", "-shm"):
            if os.path.exists(copy + side):
                os.remove(copy + side)
        shutil.copyfile(template, copy)
        start = time.perf_counter()
        subprocess.run(["sqlite3", "-batch", "-bail", "-cmd", ".timeout 5000", copy],
                       input=text.encode(), stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start
    for name in ("merge", "exposures"):
        with open(os.path.join(work, name + ".sql")) as t:
            text = t.read()
        for label, sent in (("bare, shell's FULL", text), ("bare, NORMAL", HEAD + text)):
            times = [replay(sent) for _ in range(runs)]
            print("%s\t%s\t%.1f" % (name, label, statistics.median(times) * 1000))
PY

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "work directory on: $(df -T "$work" | awk 'NR == 2 { print $2 }')"
# A just-initialised database, the replays' starting point.
start_service
stop_service
cp "$work/data/tandrel-core.sqlite3" "$work/template.sqlite3"

start_service env TANDREL_SQLITE3="$work/sqlite3"
python3 "$work/bench.py" "$service_port" "$work" 1 capture
stop_service

start_service
python3 "$work/bench.py" "$service_port" "$work" "$runs" service >"$work/results"
stop_service
python3 "$work/bench.py" 0 "$work" "$runs" bare >>"$work/results"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

printf '%-12s %-22s %10s\n' "batch" "run (median of $runs)" "ms"
awk -F'\t' '{ printf "%-12s %-22s %10.1f\n", $1 == "merge" ? "merge 10000" : "exposures 500", $2, $3 }' \
  "$work/results"
