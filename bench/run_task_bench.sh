#!/usr/bin/env bash
# Benchmarks a download task through the running service against the engine alone, on a
# large file served by a local nginx with a configuration of its own, on free loopback
# ports. "engine" is bench_download_bench (the download called directly); "service" starts
# tandrel-core, posts /ude/tasks/create and waits on the task-event stream for the task's
# "completed" event, so it includes the slot wait, every progress event and row write, and
# the outcome. Each runs RUNS times (default 5); outputs are removed (with their manifests,
# so no run takes the short cut) and compared with the source after each run. Reports the
# median wall-clock time and rate.
# Run on demand, never in CI:  bench/run_task_bench.sh
# Settings: RUNS, SIZE_MIB (default 1024), BUILD_DIR (default build/bench), NGINX_WORKERS
# (default 4).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
nginx_workers=${NGINX_WORKERS:-4}

source "$root/bench/bench_lib.sh"
require_tools nginx curl python3 sqlite3

echo "building the service and the benchmark (Release) in $build"
build_bench tandrel-core bench_download_bench
service_bin="$build/tandrel-core"
bench="$build/bench_download_bench"

work=$(mktemp -d /tmp/tandrel-task-bench-XXXXXX)
nginx_pid=""
service_pid=""
cleanup() {
  for pid in "$service_pid" "$nginx_pid"; do
    if [[ -n "$pid" ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/out" "$work/data"
start_nginx

service_port=$(free_port)
"$service_bin" --data-dir "$work/data" --port "$service_port" >"$work/service.out" 2>"$work/service.err" &
service_pid=$!
for _ in $(seq 100); do
  grep -q "listening" "$work/service.out" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening" "$work/service.out" || { echo "service did not start:" >&2; cat "$work/service.err" >&2; exit 1; }

out="$work/out/big.bin"

# One task through the service: subscribe to the event stream, create the task, wait for
# its "completed" event. Prints the seconds from the create request to that event.
service_run() {
  python3 - "$service_port" "$url" "$out" <<'PY'
import json, socket, sys, time
port, url, out = int(sys.argv[1]), sys.argv[2], sys.argv[3]
stream = socket.create_connection(("127.0.0.1", port))
stream.sendall(b"GET /ude/tasks/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
buffer = b""
while b"\r\n\r\n" not in buffer:
    buffer += stream.recv(4096)
buffer = buffer.split(b"\r\n\r\n", 1)[1]
time.sleep(0.3)  # the stream subscribes right after its head; not part of the timing
body = json.dumps({"url": url, "savePath": out, "filename": "big.bin"}).encode()
started = time.monotonic()
create = socket.create_connection(("127.0.0.1", port))
create.sendall(b"POST /ude/tasks/create HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
               + str(len(body)).encode() + b"\r\n\r\n" + body)
reply = b""
while chunk := create.recv(65536):
    reply += chunk
task = json.loads(reply.split(b"\r\n\r\n", 1)[1])
stream.settimeout(600)
while True:
    while b"\n\n" not in buffer:
        chunk = stream.recv(65536)
        if not chunk:
            sys.exit("event stream ended")
        buffer += chunk
    frame, buffer = buffer.split(b"\n\n", 1)
    if not frame.startswith(b"data: "):
        continue
    event = json.loads(frame[6:])
    if event["id"] != task["id"]:
        continue
    if event["state"] == "completed":
        break
    if event["state"] in ("failed", "cancelled", "paused"):
        sys.exit("task ended " + event["state"])
print("%.3f" % (time.monotonic() - started))
PY
}

# measure NAME KIND: runs one kind $runs times and prints its median.
measure() {
  local name=$1 kind=$2
  local times=()
  for i in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    if [[ $kind == engine ]]; then
      local started ended
      started=$(date +%s.%N)
      "$bench" "$url" "$out" 8 >"$work/run.log" 2>&1 ||
        { echo "$name failed:" >&2; cat "$work/run.log" >&2; exit 1; }
      ended=$(date +%s.%N)
      times+=("$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }')")
    else
      times+=("$(service_run)") || { echo "$name failed" >&2; exit 1; }
    fi
    cmp -s "$out" "$work/www/big.bin" || { echo "$name: output differs" >&2; exit 1; }
    echo "  $name run $i: ${times[-1]} s" >&2
  done
  local med
  med=$(printf '%s\n' "${times[@]}" | median)
  printf '%-34s median %6.2f s   %8.1f MiB/s\n' "$name" "$med" \
    "$(awk -v s="$size_mib" -v t="$med" 'BEGIN { printf "%.1f", s / t }')"
}

echo "downloading $url ($runs runs each, nginx with $nginx_workers worker(s))"
results=()
results+=("$(measure "engine alone (8 connections)" engine)")
results+=("$(measure "service task (create -> completed)" service)")
printf '%s\n' "${results[@]}"
if [[ -s "$work/service.err" ]]; then
  echo "service standard error:" >&2
  cat "$work/service.err" >&2
fi
