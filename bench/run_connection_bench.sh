#!/usr/bin/env bash
# Benchmarks the service's connection handling against nginx in the same run: requests per
# second of GET /health and of an unknown route (answered 404 by the router) on tandrel-core,
# and of a small static file on a local nginx, each at 16 and 64 concurrent connections,
# one request per connection (every tandrel-core reply closes its connection; wrk is told to
# close after each nginx reply too). At 64 connections the service refuses what is beyond
# its 32 places with 503, which wrk counts as non-2xx replies; the table shows them (for
# the unknown route every reply is non-2xx). Each case runs RUNS times (default 3) for
# SECONDS_PER_RUN seconds (default 5), the three targets taking turns; the median run is
# shown with the server's processor time per request, the figure least moved by the load
# of other work on the machine.
# Run on demand, never in CI:  bench/run_connection_bench.sh
# Settings: RUNS, SECONDS_PER_RUN, THREADS (wrk threads, default 4), BUILD_DIR (default
# build/bench), SERVICE_BIN (another tandrel-core to measure), NGINX_WORKERS (default 1).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-3}
seconds=${SECONDS_PER_RUN:-5}
threads=${THREADS:-4}
size_mib=0
nginx_workers=${NGINX_WORKERS:-1}

source "$root/bench/bench_lib.sh"
require_tools nginx curl python3 sqlite3 wrk

choose_service_bin

work=$(mktemp -d /tmp/tandrel-connection-bench-XXXXXX)
trap 'stop_service; stop_nginx; rm -rf "$work"' EXIT
start_nginx
# About the size of the service's /health reply.
printf '{"ok":true,"service":"static","version":"0.1.0","databasePath":"/srv/x.sqlite3"}' \
  >"$work/www/small.json"
nginx_url="${url%/big.bin}/small.json"
start_service
service_url="http://127.0.0.1:$service_port"

# run_wrk URL CONNECTIONS PID: one wrk run; prints "requests_per_second non_2xx
# cpu_microseconds_per_request", the last from PID's processor time over the run.
run_wrk() {
  local before after
  before=$(proc_cpu_seconds "$3")
  wrk -t"$threads" -c"$2" -d"${seconds}s" -H "Connection: close" "$1" >"$work/wrk.out" 2>&1 ||
    { cat "$work/wrk.out" >&2; exit 1; }
  after=$(proc_cpu_seconds "$3")
  awk -v cpu="$(awk -v a="$before" -v b="$after" 'BEGIN { print b - a }')" \
    '/ requests in / { n = $1 } /^Requests\/sec:/ { rps = $2 } /Non-2xx or 3xx responses:/ { bad = $5 }
     END { printf "%d %d %.1f\n", rps, bad + 0, n ? cpu * 1e6 / n : 0 }' "$work/wrk.out"
}

# The targets take turns within each round, so that a change in the machine's load meets
# all three alike. Each line of $work/runs: target connections rps non_2xx cpu_us.
echo "load before: $(uptime)"
for connections in 16 64; do
  for _ in $(seq "$runs"); do
    echo "nginx $connections $(run_wrk "$nginx_url" "$connections" "$nginx_pid")" >>"$work/runs"
    echo "health $connections $(run_wrk "$service_url/health" "$connections" "$service_pid")" \
      >>"$work/runs"
    echo "unknown $connections $(run_wrk "$service_url/no-such-route" "$connections" \
      "$service_pid")" >>"$work/runs"
  done
done
echo "load after: $(uptime)"
# Medians per target and connection count; the nginx figures are its one worker's when
# NGINX_WORKERS is 1 (with more, its processor time is not counted).
printf '%-8s %4s %10s %10s %12s %8s\n' target conn "req/s" "non-2xx" "cpu us/req" "x nginx"
sort -k1,1 -k2,2n -k3,3n "$work/runs" | awk '
  { key = $1 " " $2; count[key]++; rps[key, count[key]] = $3; bad[key, count[key]] = $4
    cpu[key, count[key]] = $5; if (!(key in seen)) { seen[key] = 1; order[++keys] = key } }
  END {
    for (i = 1; i <= keys; i++) {
      key = order[i]; m = int((count[key] + 1) / 2); split(key, p, " ")
      median[key] = rps[key, m]; mcpu[key] = cpu[key, m]; mbad[key] = bad[key, m]
    }
    for (i = 1; i <= keys; i++) {
      key = order[i]; split(key, p, " ")
      printf "%-8s %4d %10d %10d %12.1f %8.2f\n", p[1], p[2], median[key], mbad[key], mcpu[key],
        median[key] / median["nginx " p[2]]
    }
  }'
if [[ -s "$work/service.err" ]]; then
  echo "service standard error:"
  cat "$work/service.err"
fi
