#!/usr/bin/env bash
# Benchmarks library routes through the running service against one bare sqlite3 child
# running the same statement on the same database: one read and one write route of each
# store, a tabs save of 200 tabs and the longest history list (100 rows). Each is sent
# REQUESTS times (default 50) one after another; reports requests per second and the median
# latency of each, and the same for the bare child.
# Run on demand, never in CI:  bench/run_library_bench.sh
# Settings: REQUESTS, BUILD_DIR (default build/bench).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
requests=${REQUESTS:-50}

source "$root/bench/bench_lib.sh"
require_tools python3 sqlite3

echo "building the service (Release) in $build"
build_bench tandrel-core

work=$(mktemp -d /tmp/tandrel-library-bench-XXXXXX)
service_pid=""
cleanup() {
  if [[ -n "$service_pid" ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
"$build/tandrel-core" --data-dir "$work/data" --port "$port" >"$work/out.txt" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  grep -q listening "$work/out.txt" 2>/dev/null && break
  sleep 0.1
done

/usr/bin/python3 "$root/bench/library_bench.py" "$port" "$work/data/tandrel-core.sqlite3" \
  "$requests"
