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
# 3. Under a descriptor limit of FLOOD_NOFILE (soft and hard, default 1024), 8 route requests
#    accepted first (they take a sqlite3 child each), then FLOOD clients (default 15000)
#    that neither send nor close, all at once; the 8 requests complete during the flood.
#    Prints how many of them failed, the slowest and the median reply of probe clients that
#    connect every 20 ms meanwhile (the busy 503), and the "accept failed" lines.
# Each case runs on a fresh service. Run on demand, never in CI:  bench/run_refusal_bench.sh
# Settings: IDLE, BODIES, BODY_MB, FLOOD, FLOOD_NOFILE, BUILD_DIR (default build/bench),
# SERVICE_BIN (another tandrel-core to measure), CPUS (e.g. 0,1: the service runs under
# taskset -c CPUS).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
idle_sizes=${IDLE:-100 200}
bodies=${BODIES:-30}
body_mb=${BODY_MB:-10}
flood=${FLOOD:-15000}
flood_nofile=${FLOOD_NOFILE:-1024}

source "$root/bench/bench_lib.sh"
require_tools python3 sqlite3 prlimit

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

# flood_figures PORT FLOOD: 8 route requests accepted, then the flood, then the requests
# complete; prints the failed requests, the slowest and the median probe reply in seconds,
# the probes, and the first failure's status line and body.
flood_figures() {
  python3 - "$@" <<'PY'
import resource, socket, statistics, sys, threading, time
port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def read_all(s):
    reply = b""
    while chunk := s.recv(65536):
        reply += chunk
    return reply

routes = []
for _ in range(8):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /bookmarks/list HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    routes.append(s)
time.sleep(0.2)  # every one accepted and read up to its last line

flooded, opened = [], threading.Event()
def flood():
    for i in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        flooded.append(s)
        if i == count // 4:
            opened.set()
    opened.set()

waits, done = [], threading.Event()
def probe():
    while not done.is_set():
        started = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            read_all(s)
            s.close()
        except OSError:
            pass
        waits.append(time.monotonic() - started)
        time.sleep(0.02)

flooder = threading.Thread(target=flood)
prober = threading.Thread(target=probe)
flooder.start()
opened.wait()
prober.start()
failed, first = 0, ""
for s in routes:
    s.sendall(b"\r\n")
    reply = read_all(s)
    if not reply.startswith(b"HTTP/1.1 200"):
        failed += 1
        if not first:
            head, _, body = reply.partition(b"\r\n\r\n")
            first = "%s: %s" % (head.split(b"\r\n", 1)[0].decode(), body.decode()[:120])
flooder.join()
time.sleep(3)  # the probes meet what is left of the flood
done.set()
prober.join()
print("%d|%.3f|%.3f|%d|%s" % (failed, max(waits), statistics.median(waits), len(waits), first))
PY
}

echo "service: $service_bin"
for idle in $idle_sizes; do
  start_service "${prefix[@]}"
  read -r seconds status <<<"$(crowd_reply_seconds "$service_port" "$idle")"
  echo "32 places held + $idle idle: new client's reply after ${seconds} s ($status)"
  stop_service
done

start_service prlimit --nofile="$flood_nofile:$flood_nofile" "${prefix[@]}"
IFS='|' read -r failed worst median probes first <<<"$(flood_figures "$service_port" "$flood")"
accept_failed=$(grep -c "accept failed" "$work/service.err" || true)
echo "descriptor limit $flood_nofile, $flood idle clients at once: $failed of 8 accepted" \
  "requests failed${first:+ (first: $first)}"
echo "  busy replies of $probes probe clients: slowest ${worst} s, median ${median} s;" \
  "$accept_failed accept failed lines"
stop_service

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
