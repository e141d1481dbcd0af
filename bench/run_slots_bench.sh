#!/usr/bin/env bash
# Benchmarks what queued tasks cost while they wait for a task slot. The service runs with
# one slot (POST /ude/policy), one task holds it (a local server answers its range requests
# with a head and then nothing), and QUEUED further tasks (default 300) wait behind it. For
# WINDOW seconds (default 20) each, before and after the queued tasks were created, it
# reports the service's thread count and its processor time (user + system, milliseconds
# per second of wall-clock time).
# Run on demand, never in CI:  bench/run_slots_bench.sh
# Settings: QUEUED, WINDOW, BUILD_DIR (default build/bench), SERVICE_BIN (a tandrel-core
# built elsewhere, e.g. of an earlier commit; then nothing is built).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
queued=${QUEUED:-300}
window=${WINDOW:-20}

source "$root/bench/bench_lib.sh"
require_tools python3 sqlite3 curl

choose_service_bin

work=$(mktemp -d /tmp/tandrel-slots-bench-XXXXXX)
holder_pid=""
cleanup() {
  stop_service
  if [[ -n "$holder_pid" ]]; then
    kill "$holder_pid" 2>/dev/null || true
    wait "$holder_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A server whose file never arrives: HEAD gives its size, a range request its head only.
holder_port=$(free_port)
python3 - "$holder_port" <<'PY' &
import http.server, sys, time
class Hold(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", str(64 << 20))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
    def do_GET(self):
        first, last = self.headers["Range"].removeprefix("bytes=").split("-")
        self.send_response(206)
        self.send_header("Content-Range", "bytes %s-%s/%d" % (first, last, 64 << 20))
        self.send_header("Content-Length", str(int(last) - int(first) + 1))
        self.end_headers()
        self.wfile.flush()
        time.sleep(3600)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Hold)
server.daemon_threads = True
server.serve_forever()
PY
holder_pid=$!
held_url="http://127.0.0.1:$holder_port/held.bin"
for _ in $(seq 100); do
  curl -sfI "$held_url" >/dev/null 2>&1 && break
  sleep 0.1
done

start_service

# post PATH BODY: one request to the service; fails on a status other than 200.
post() {
  curl -sf -X POST -H 'Content-Type: application/json' --data "$2" \
    "http://127.0.0.1:$service_port$1" >/dev/null
}

# create FIRST COUNT: creates tasks FIRST.. FIRST+COUNT-1 on the held url.
create() {
  local i
  for ((i = $1; i < $1 + $2; i++)); do
    post /ude/tasks/create \
      "{\"url\":\"$held_url\",\"savePath\":\"$work/out/t$i.bin\",\"filename\":\"t$i.bin\"}"
  done
}

# task_count STATE: tasks of the service in that state, read from its database.
task_count() {
  sqlite3 -cmd ".timeout 5000" "$work/data/tandrel-core.sqlite3" "SELECT count(*) FROM ude_tasks WHERE state='$1';"
}

# measure LABEL: threads and processor time of the service over the window.
measure() {
  local threads cpu_before cpu_after
  sleep 1  # let the last request's work end
  cpu_before=$(proc_cpu_seconds "$service_pid")
  sleep "$window"
  cpu_after=$(proc_cpu_seconds "$service_pid")
  threads=$(ls "/proc/$service_pid/task" | wc -l)
  printf '%-40s %5d threads   %7.2f ms processor time per second\n' "$1" "$threads" \
    "$(awk -v a="$cpu_before" -v b="$cpu_after" -v w="$window" 'BEGIN { print (b - a) * 1000 / w }')"
}

mkdir -p "$work/out"
post /ude/policy '{"maxConcurrentTasks":1}'
create 0 1
for _ in $(seq 100); do
  [[ $(task_count running) == 1 ]] && break
  sleep 0.1
done
[[ $(task_count running) == 1 ]] || { echo "the holding task did not start" >&2; exit 1; }

echo "service $service_bin; one slot, held by one task; ${window} s windows"
measure "one task running, none queued"
create 1 "$queued"
[[ $(task_count queued) == "$queued" ]] ||
  { echo "not all tasks are queued: $(task_count queued) of $queued" >&2; exit 1; }
measure "one task running, $queued queued"
if [[ -s "$work/service.err" ]]; then
  echo "service standard error:" >&2
  cat "$work/service.err" >&2
fi
