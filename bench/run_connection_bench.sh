#!/usr/bin/env bash
# Benchmarks the service's connection handling against nginx in the same run: requests per
# second of GET /health and of an unknown route (answered 404 by the router) on tandrel-core,
# and of a small static file on a local nginx, each at 16 and 64 concurrent connections,
# one request per connection (every tandrel-core reply closes its connection; wrk is told to
# close after each nginx reply too). At 64 connections the service refuses what is beyond
# its 32 places with 503, which wrk counts as non-2xx replies; the table shows them.
# Each case runs RUNS times (default 3) for SECONDS seconds (default 5); the median is shown.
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

if [[ -n "${SERVICE_BIN:-}" ]]; then
  service_bin=$SERVICE_BIN
else
  echo "building the service (Release) in $build"
  build_bench tandrel-core
  service_bin="$build/tandrel-core"
fi

work=$(mktemp -d /tmp/tandrel-connection-bench-XXXXXX)
trap 'stop_service; stop_nginx; rm -rf "$work"' EXIT
start_nginx
# About the size of the service's /health reply.
printf '{"ok":true,"service":"static","version":"0.1.0","databasePath":"/srv/x.sqlite3"}' \
  >"$work/www/small.json"
nginx_url="${url%/big.bin}/small.json"
start_service
service_url="http://127.0.0.1:$service_port"

# run_wrk URL CONNECTIONS: one wrk run; prints "requests_per_second non_2xx".
run_wrk() {
  wrk -t"$threads" -c"$2" -d"${seconds}s" -H "Connection: close" "$1" >"$work/wrk.out" 2>&1 ||
    { cat "$work/wrk.out" >&2; exit 1; }
  awk '/^Requests\/sec:/ { rps = $2 } /Non-2xx or 3xx responses:/ { bad = $5 }
       END { printf "%d %d\n", rps, bad + 0 }' "$work/wrk.out"
}

# measure NAME URL CONNECTIONS: the median requests per second of $runs runs, and the
# non-2xx count of the median run.
measure() {
  local results=() i
  for i in $(seq "$runs"); do results+=("$(run_wrk "$2" "$3")"); done
  printf '%s\n' "${results[@]}" | sort -n | awk -v n="$runs" -v name="$1" -v c="$3" \
    '{ r[NR] = $1; b[NR] = $2 } END { m = int((n + 1) / 2); printf "%-8s %4d %10d %10d\n", name, c, r[m], b[m] }'
}

echo "load before: $(uptime)"
printf '%-8s %4s %10s %10s\n' target conn "req/s" "non-2xx"
for connections in 16 64; do
  measure nginx "$nginx_url" "$connections" | tee -a "$work/table"
  measure health "$service_url/health" "$connections" | tee -a "$work/table"
  measure unknown "$service_url/no-such-route" "$connections" | tee -a "$work/table"
done
echo "load after: $(uptime)"
awk '$1 == "nginx" { n[$2] = $3 } $1 != "nginx" { s[$1 " " $2] = $3 }
     END { for (k in s) { split(k, p, " "); printf "%-8s %4d  %.2fx nginx\n", p[1], p[2], s[k] / n[p[2]] } }' \
  "$work/table" | sort
if [[ -s "$work/service.err" ]]; then
  echo "service standard error:"
  cat "$work/service.err"
fi
