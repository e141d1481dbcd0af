#!/usr/bin/env bash
# Benchmarks the engine against aria2c (-x8) and curl (one connection) on a large file served
# by a local nginx with a configuration of its own, on a free loopback port. Each tool runs
# RUNS times (default 5); the output is removed between runs and compared with the source
# after each. Reports the median wall-clock time and the median peak resident memory.
# Run on demand, never in CI:  bench/run_download_bench.sh
# Settings: RUNS, SIZE_MIB (default 1024), BUILD_DIR (default build/bench), NGINX_WORKERS
# (default 4; with 1, one nginx process serves every connection on one core, which caps all
# clients at that core's speed).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
nginx_workers=${NGINX_WORKERS:-4}

source "$root/bench/bench_lib.sh"
require_tools nginx aria2c curl /usr/bin/time python3

echo "building the benchmark (Release) in $build"
build_bench bench_download_bench
bench="$build/bench_download_bench"

work=$(mktemp -d /tmp/tandrel-bench-XXXXXX)
nginx_pid=""
cleanup() {
  if [[ -n "$nginx_pid" ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/out"
start_nginx

out="$work/out/big.bin"

# measure NAME COMMAND...: runs the command $runs times and prints its medians.
measure() {
  local name=$1
  shift
  local times=() rss=()
  for i in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    /usr/bin/time -v -o "$work/time.txt" "$@" >"$work/run.log" 2>&1 ||
      { echo "$name failed:" >&2; cat "$work/run.log" >&2; exit 1; }
    cmp -s "$out" "$work/www/big.bin" || { echo "$name: output differs" >&2; exit 1; }
    times+=("$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + p[k]; print s }' \
      "$work/time.txt")")
    rss+=("$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.txt")")
    echo "  $name run $i: ${times[-1]} s, ${rss[-1]} KiB" >&2
  done
  printf '%-28s median %6.2f s   peak RSS median %7d KiB\n' "$name" \
    "$(printf '%s\n' "${times[@]}" | median)" "$(printf '%s\n' "${rss[@]}" | median)"
}

echo "downloading $url ($runs runs each, nginx with $nginx_workers worker(s))"
results=()
results+=("$(measure "tandrel (8 connections)" "$bench" "$url" "$out" 8)")
results+=("$(measure "aria2c -x8 -s8 -k1M" aria2c -q -x8 -s8 -k1M --file-allocation=none \
  --allow-overwrite=true -d "$work/out" -o big.bin "$url")")
results+=("$(measure "curl (1 connection)" curl -sf -o "$out" "$url")")
printf '%s\n' "${results[@]}"
