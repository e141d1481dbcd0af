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
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT

start_service

/usr/bin/python3 "$root/bench/library_bench.py" "$service_port" "$work/data/tandrel-core.sqlite3" \
  "$requests"
