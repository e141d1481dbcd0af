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
cleanup() {
  stop_service
  if [[ -n "$nginx_pid" ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/out" "$work/data"
start_nginx

start_service

out="$work/out/big.bin"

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
      times+=("$(service_tasks "$service_port" "$work/out" "$url")") || { echo "$name failed" >&2; exit 1; }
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
