#!/usr/bin/env bash
# Benchmarks the content catalog through the running service: a sync of NOVELS novels with
# CHAPTERS chapters each (about 2 KiB of text per chapter) and ALBUMS albums with TRACKS
# tracks each, then every read route on that catalog. Reports the wall-clock time of each
# request and the number of sqlite3 children it started (counted by a wrapper named in
# TANDREL_SQLITE3). Each is run RUNS times (default 3); the median time is shown.
# Run on demand, never in CI:  bench/run_content_bench.sh
# Settings: RUNS, NOVELS (200), CHAPTERS (20), ALBUMS (50), TRACKS (12), BUILD_DIR
# (default build/bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-3}
novels=${NOVELS:-200}
chapters=${CHAPTERS:-20}
albums=${ALBUMS:-50}
tracks=${TRACKS:-12}

source "$root/bench/bench_lib.sh"
require_tools curl python3 sqlite3

echo "building the service (Release) in $build"
build_bench tandrel-core
service_bin="$build/tandrel-core"

work=$(mktemp -d /tmp/tandrel-content-bench-XXXXXX)
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/data"

sqlite_bin=$(command -v sqlite3)
cat >"$work/sqlite3-counting" <<WRAP
#!/bin/sh
echo x >>"$work/children"
exec "$sqlite_bin" "\$@"
WRAP
chmod +x "$work/sqlite3-counting"

python3 - "$novels" "$chapters" "$albums" "$tracks" >"$work/sync.json" <<'PY'
import json, sys
novels, chapters, albums, tracks = map(int, sys.argv[1:])
text = ("word " * 400).strip()
body = {
    "sequence": 0,
    "novels": [{"id": f"n{n}", "title": f"Novel {n}", "author": "A", "tags": ["x", "y"],
                "chapters": [{"index": c, "title": f"C{c}", "contentText": text}
                             for c in range(chapters)]} for n in range(novels)],
    "music": [{"id": f"a{a}", "title": f"Album {a}", "artist": "B",
               "tracks": [{"id": f"a{a}t{t}", "audioUrl": f"https://audio.example/{a}/{t}",
                           "durationSec": 200} for t in range(tracks)]} for a in range(albums)],
}
json.dump(body, sys.stdout)
PY
echo "sync body: $(wc -c <"$work/sync.json") bytes," \
  "$((novels + novels * chapters + albums + albums * tracks)) rows"

start_service env TANDREL_SQLITE3="$work/sqlite3-counting"
base="http://127.0.0.1:$service_port"

# measure NAME CURL-ARGS...: median seconds over $runs and the children of the last run.
measure() {
  local name=$1
  shift
  local times=()
  local before after
  for _ in $(seq "$runs"); do
    before=$(wc -l <"$work/children" 2>/dev/null || echo 0)
    times+=("$(curl -s -o "$work/reply" -H "Expect:" -w "%{time_total}" "$@")")
    after=$(wc -l <"$work/children")
  done
  printf "%-40s %8.3f s  %5d children  %9d reply bytes\n" "$name" \
    "$(printf "%s\n" "${times[@]}" | median)" "$((after - before))" "$(wc -c <"$work/reply")"
}

measure "POST /content/catalog/sync" --data-binary @"$work/sync.json" "$base/content/catalog/sync"
for target in /content/catalog/meta /content/novels/list /content/music/list \
  /content/wallpapers/list /content/curated/list "/content/novel/chapters?novelId=n7" \
  "/content/novel/chapter?novelId=n7&chapterIndex=3" "/content/music/tracks?albumId=a7" \
  "/content/curated/pages?comicId=c1"; do
  measure "GET $target" "$base$target"
done
