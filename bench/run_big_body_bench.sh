#!/usr/bin/env bash
# Benchmarks the service's memory around a burst of big requests: BODIES clients (default 30)
# each post one JSON body just under the request cap at the same time to ROUTE (default
# /ude/docx/build, a title and many paragraphs, answered with the built document). Shows
# the resident memory (VmRSS) of the idle service before the burst, the peak resident
# memory (VmHWM) the burst reached, the resident memory when every client has its reply
# and SETTLE seconds (default 10) after that, and the seconds the burst took. ROUNDS
# (default 2) bursts run one after another on the same service, so that memory kept by one
# burst and not reused by the next shows as growth.
# Run on demand, never in CI:  bench/run_big_body_bench.sh
# Settings: BODIES, BODY_BYTES (default: the request cap less 1 KiB for the head), ROUTE,
# ROUNDS, SETTLE, BUILD_DIR (default build/bench), SERVICE_BIN (another tandrel-core to
# measure), CPUS (e.g. 0,1: the service runs under taskset -c CPUS).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
bodies=${BODIES:-30}
body_bytes=${BODY_BYTES:-$((8 * 1024 * 1024 - 1024))}
route=${ROUTE:-/ude/docx/build}
rounds=${ROUNDS:-2}
settle=${SETTLE:-10}

source "$root/bench/bench_lib.sh"
require_tools python3 sqlite3

choose_service_bin
choose_cpu_prefix

work=$(mktemp -d /tmp/tandrel-big-body-bench-XXXXXX)
trap 'stop_service; rm -rf "$work"' EXIT

# burst PORT BODIES BYTES ROUTE: that many clients post a body of BYTES at once; prints the
# seconds until every one has read its reply. Any reply but 200 stops the benchmark.
burst() {
  python3 - "$@" <<'PY'
import json, socket, sys, threading, time
port, count, size, route = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
# Paragraphs of words that vary, so that the document's compression has work to do.
words = ["tandrel", "page", "chapter", "reader", "gallery", "archive", "note", "line"]
paragraph = " ".join(words[(i * 7) % len(words)] + str(i) for i in range(160))
paragraphs, used = [], len('{"title":"bench","paragraphs":[]}') - 1  # no comma first
while used + len(paragraph) + 3 <= size:
    paragraphs.append(paragraph)
    used += len(paragraph) + 3
paragraphs.append("x" * max(0, size - used - 3))
body = json.dumps({"title": "bench", "paragraphs": paragraphs}, separators=(",", ":")).encode()
assert len(body) == size, (len(body), size)
request = (b"POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n"
           % (route.encode(), len(body)) + body)
failures = []
def client():
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(request)
        reply = b""
        while chunk := s.recv(1 << 20):
            reply += chunk
        if not reply.startswith(b"HTTP/1.1 200 "):
            failures.append(reply[:300])
    except OSError as error:
        failures.append(str(error).encode())
    s.close()
started = time.monotonic()
threads = [threading.Thread(target=client) for _ in range(count)]
for t in threads: t.start()
for t in threads: t.join()
if failures:
    sys.exit("%d of %d requests failed, the first: %r" % (len(failures), count, failures[0]))
print("%.2f" % (time.monotonic() - started))
PY
}

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "service: $service_bin"
echo "$bodies bodies of $body_bytes bytes at once to POST $route, $rounds rounds"
start_service "${prefix[@]}"
sleep 1  # start-up's own allocations settle
start=$(proc_resident_kib "$service_pid")
echo "resident at start: $(mib "$start") MiB"
for round in $(seq "$rounds"); do
  seconds=$(burst "$service_port" "$bodies" "$body_bytes" "$route")
  done_kib=$(proc_resident_kib "$service_pid")
  sleep "$settle"
  settled=$(proc_resident_kib "$service_pid")
  peak=$(proc_peak_kib "$service_pid")
  echo "round $round: ${seconds} s; peak so far $(mib "$peak") MiB; resident at the last reply" \
    "$(mib "$done_kib") MiB, ${settle} s later $(mib "$settled") MiB" \
    "($(mib $((settled - start))) MiB above start)"
done
if [[ -s "$work/service.err" ]]; then
  echo "service standard error:"
  cat "$work/service.err"
fi
stop_service
