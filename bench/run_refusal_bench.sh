#!/usr/bin/env bash
# Benchmarks the service's refusals under two crowds.
# 1. Every one of the 32 places held by a client that sends nothing, and IDLE more clients
#    beyond them that neither send nor close (each refusal then drains for its whole
#    bound): the time from a new client's connect to its whole reply (the busy 503), as
#    the front end would meet it. For each crowd size in IDLE (default "100 200").
# 2. BODIES clients (default 30) that each send a body of BODY_MB megabytes (default 10)
#    at once, past the request cap: the service's peak resident memory before and after
#    (VmHWM), its resident memory when all have their replies (VmRSS), and the seconds until
#    every client has read its reply.
# Each case runs on a fresh service. Run on demand, never in CI:  bench/run_refusal_bench.sh
# Settings: IDLE, BODIES, BODY_MB, BUILD_DIR (default build/bench), SERVICE_BIN (another
# tandrel-core to measure), CPUS (e.g. 0,1: the service runs under taskset -c CPUS).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
idle_sizes=${IDLE:-100 200}
bodies=${BODIES:-30}
body_mb=${BODY_MB:-10}

source "$root/bench/bench_lib.sh"
require_tools python3 sqlite3

choose_service_bin
choose_cpu_prefix

work=$(mktemp -d /tmp/tandrel-refusal-bench-XXXXXX)
trap 'stop_service; rm -rf "$work"' EXIT

# crowd_reply_seconds PORT IDLE: holds the 32 places and IDLE more, then prints the seconds
# to a new client's whole reply and its status line.
crowd_reply_seconds() {
  python3 - "$@" <<'PY'
import socket, sys, time
port, idle = int(sys.argv[1]), int(sys.argv[2])
held = [socket.create_connection(("127.0.0.1", port)) for _ in range(32 + idle)]
started = time.monotonic()
late = socket.create_connection(("127.0.0.1", port))
late.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
reply = b""
while chunk := late.recv(65536):
    reply += chunk
print("%.3f %s" % (time.monotonic() - started, reply.split(b"\r\n", 1)[0].decode()))
PY
}

# big_bodies_seconds PORT BODIES MB: that many clients send their bodies at once; prints the
# seconds until every one has read its reply, and how many read the too-large reply.
big_bodies_seconds() {
  python3 - "$@" <<'PY'
import socket, sys, threading, time
port, count, mb = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
body = b"x" * (mb * 1000 * 1000)
request = b"POST /big HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body
refused = []
def client():
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(request)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
        refused.append(reply.endswith(b"core request failed: request too large"))
    except OSError:
        refused.append(False)
    s.close()
started = time.monotonic()
threads = [threading.Thread(target=client) for _ in range(count)]
for t in threads: t.start()
for t in threads: t.join()
print("%.3f %d" % (time.monotonic() - started, sum(refused)))
PY
}

echo "service: $service_bin"
for idle in $idle_sizes; do
  start_service "${prefix[@]}"
  read -r seconds status <<<"$(crowd_reply_seconds "$service_port" "$idle")"
  echo "32 places held + $idle idle: new client's reply after ${seconds} s ($status)"
  stop_service
done

start_service "${prefix[@]}"
before=$(proc_peak_kib "$service_pid")
read -r seconds refused <<<"$(big_bodies_seconds "$service_port" "$bodies" "$body_mb")"
peak=$(proc_peak_kib "$service_pid")
resident=$(proc_resident_kib "$service_pid")
echo "$bodies bodies of $body_mb MB at once: all replies after ${seconds} s," \
  "$refused of $bodies read the too-large reply"
echo "  peak resident memory: $((before / 1024)) MiB before, $((peak / 1024)) MiB after;" \
  "resident afterwards: $((resident / 1024)) MiB"
stop_service
