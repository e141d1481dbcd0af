#!/usr/bin/env bash
# Benchmarks the service's downloads against aria2c and curl on files served by a local
# nginx with a configuration of its own, on free loopback ports. Run on demand, never in CI:
#   bench/run_download_bench.sh
#
# 1. One large file (SIZE_MIB, default 1024): the service through its API (a fresh service
#    per run: subscribe to the event stream, POST /ude/tasks/create, wait for "completed"),
#    aria2c -x8 -s8 -k1M and curl (one connection). The three run interleaved, RUNS times
#    (default 5), first on all cores and then pinned to two (taskset -c $PIN_CPUS, default
#    0,1; nginx is never pinned). Each output is compared with the source. Reported per
#    tool: median wall time, median CPU seconds (user + system, the service's sqlite3
#    children included) and median peak resident memory.
#    SIZE_MIB=0 skips this part.
# 2. SMALL_TASKS (default 300) files of SMALL_KIB (default 64) KiB created at once: the time
#    from the first create to the last "completed" event against aria2c -j8 -i with the
#    same urls, SMALL_RUNS times (default RUNS) interleaved, with the CPU seconds of the
#    service's sqlite3 children in each service run; then one more service run whose sqlite3
#    shell is a wrapper that counts its starts, for the sqlite3 children per task and so the
#    CPU per child, shown beside the CPU of one bare child started alone. SMALL_TASKS=0 skips.
#
# Settings: RUNS, SIZE_MIB, SMALL_TASKS, SMALL_KIB, SMALL_RUNS, PIN_CPUS, BUILD_DIR (default
# build/bench), NGINX_WORKERS (default 4; with 1, one nginx process serves every connection
# on one core, which caps all clients at that core's speed).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
small_tasks=${SMALL_TASKS:-300}
small_kib=${SMALL_KIB:-64}
small_runs=${SMALL_RUNS:-$runs}
pin_cpus=${PIN_CPUS:-0,1}
nginx_workers=${NGINX_WORKERS:-4}

source "$root/bench/bench_lib.sh"
require_tools nginx aria2c curl taskset /usr/bin/time python3 sqlite3

echo "building the service (Release) in $build"
build_bench tandrel-core
service_bin="$build/tandrel-core"

work=$(mktemp -d /tmp/tandrel-bench-XXXXXX)
nginx_pid=""
service_pid=""
cleanup() {
  stop_service
  if [[ -n "$nginx_pid" ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/out"
start_nginx
base_url=${url%/big.bin}
out="$work/out/big.bin"
echo "machine: $(nproc) cores; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# One run of a tool through /usr/bin/time; appends "wall cpu peak_kib" to the named file.
run_tool() {
  local name=$1 record=$2
  shift 2
  rm -rf "$work/out" && mkdir -p "$work/out"
  /usr/bin/time -f "%e %U %S %M" -o "$work/time.txt" "$@" >"$work/run.log" 2>&1 ||
    { echo "$name failed:" >&2; cat "$work/run.log" >&2; exit 1; }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$work/time.txt" >>"$record"
}

# One download through a fresh service run through PREFIX; appends "wall cpu peak_kib".
run_service() {
  local record=$1
  shift
  rm -rf "$work/out" && mkdir -p "$work/out"
  start_service "$@"
  local before wall after peak
  before=$(proc_cpu_seconds "$service_pid")
  wall=$(service_tasks "$service_port" "$work/out" "$url") || { echo "service run failed" >&2; exit 1; }
  after=$(proc_cpu_seconds "$service_pid")
  peak=$(proc_peak_kib "$service_pid")
  stop_service
  awk -v w="$wall" -v a="$before" -v b="$after" -v p="$peak" \
    'BEGIN { printf "%s %.2f %s\n", w, b - a, p }' >>"$record"
}

check_output() {
  cmp -s "$out" "$work/www/big.bin" || { echo "$1: output differs" >&2; exit 1; }
}

# report NAME RECORD: medians of the record's three columns.
report() {
  local name=$1 record=$2
  printf '%-30s wall %6.2f s   cpu %6.2f s   peak %7d KiB   (runs: %s)\n' "$name" \
    "$(cut -d' ' -f1 "$record" | median)" "$(cut -d' ' -f2 "$record" | median)" \
    "$(cut -d' ' -f3 "$record" | median)" "$(cut -d' ' -f1 "$record" | paste -sd' ')"
}

large_round() {
  local label=$1
  shift
  local prefix=("$@")
  local rec="$work/rec-$label"
  rm -f "$rec".*
  for i in $(seq "$runs"); do
    run_service "$rec.service" "${prefix[@]}"
    check_output tandrel
    run_tool aria2c "$rec.aria2c" "${prefix[@]}" aria2c -q -x8 -s8 -k1M --file-allocation=none \
      --allow-overwrite=true -d "$work/out" -o big.bin "$url"
    check_output aria2c
    run_tool curl "$rec.curl" "${prefix[@]}" curl -sf -o "$out" "$url"
    check_output curl
    echo "  $label run $i: service $(tail -1 "$rec.service"), aria2c $(tail -1 "$rec.aria2c")," \
      "curl $(tail -1 "$rec.curl")  [wall cpu peak_kib]" >&2
  done
  echo "$size_mib MiB, $label (medians of $runs):"
  report "tandrel-core (API, 8 conns)" "$rec.service"
  report "aria2c -x8 -s8 -k1M" "$rec.aria2c"
  report "curl (1 connection)" "$rec.curl"
}

if ((size_mib > 0)); then
  large_round "all-cores" env
  large_round "two-cores" taskset -c "$pin_cpus"
  echo "load average after the large file: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

if ((small_tasks > 0)); then
  echo "creating $small_tasks files of $small_kib KiB"
  urls=()
  : >"$work/aria2c-list.txt"
  for i in $(seq "$small_tasks"); do
    head -c $((small_kib * 1024)) /dev/urandom >"$work/www/small-$i.bin"
    urls+=("$base_url/small-$i.bin")
    printf '%s\n  out=small-%s.bin\n' "$base_url/small-$i.bin" "$i" >>"$work/aria2c-list.txt"
  done
  check_small() {
    local count
    count=$(find "$work/out" -name 'small-*.bin' | wc -l)
    ((count == small_tasks)) || { echo "$1: $count of $small_tasks files" >&2; exit 1; }
    cmp -s "$work/out/small-1.bin" "$work/www/small-1.bin" || { echo "$1: output differs" >&2; exit 1; }
  }
  rec="$work/rec-small"
  rm -f "$rec".*
  for i in $(seq "$small_runs"); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    start_service env
    kids_before=$(proc_children_cpu_seconds "$service_pid")
    service_tasks "$service_port" "$work/out" "${urls[@]}" >>"$rec.service" ||
      { echo "service run failed" >&2; exit 1; }
    kids_after=$(proc_children_cpu_seconds "$service_pid")
    awk -v a="$kids_before" -v b="$kids_after" 'BEGIN { printf "%.2f\n", b - a }' >>"$rec.kids"
    stop_service
    check_small tandrel
    rm -rf "$work/out" && mkdir -p "$work/out"
    /usr/bin/time -f "%e" -o "$work/time.txt" aria2c -q -j8 --file-allocation=none \
      --allow-overwrite=true -d "$work/out" -i "$work/aria2c-list.txt" >"$work/run.log" 2>&1 ||
      { echo "aria2c failed:" >&2; cat "$work/run.log" >&2; exit 1; }
    cat "$work/time.txt" >>"$rec.aria2c"
    check_small aria2c
    echo "  small run $i: service $(tail -1 "$rec.service") s (sqlite3 children" \
      "$(tail -1 "$rec.kids") CPU s), aria2c $(tail -1 "$rec.aria2c") s" >&2
  done
  # The counting run: every sqlite3 start appends a line before the real shell runs.
  counter="$work/sqlite3-starts"
  cat >"$work/sqlite3-counting" <<SH
#!/bin/sh
echo >>"$counter"
exec "$(command -v sqlite3)" "\$@"
SH
  chmod +x "$work/sqlite3-counting"
  rm -rf "$work/out" && mkdir -p "$work/out"
  : >"$counter"
  start_service env TANDREL_SQLITE3="$work/sqlite3-counting"
  sleep 0.5
  at_start=$(wc -l <"$counter")
  service_tasks "$service_port" "$work/out" "${urls[@]}" >/dev/null
  stop_service
  total=$(wc -l <"$counter")
  bare_cpu=$(bare_child_cpu_ms "$work/data/tandrel-core.sqlite3")
  service_med=$(median <"$rec.service")
  aria2c_med=$(median <"$rec.aria2c")
  kids_med=$(median <"$rec.kids")
  echo "$small_tasks tasks of $small_kib KiB created at once (medians of $small_runs):"
  printf '%-30s %6.2f s to the last completion   (runs: %s)\n' "tandrel-core (API)" \
    "$service_med" "$(paste -sd' ' "$rec.service")"
  printf '%-30s %6.2f s   (runs: %s)\n' "aria2c -j8 -i" "$aria2c_med" \
    "$(paste -sd' ' "$rec.aria2c")"
  awk -v a="$service_med" -v b="$aria2c_med" 'BEGIN { printf "ratio: %.1fx\n", a / b }'
  awk -v s="$at_start" -v t="$total" -v n="$small_tasks" -v c="$kids_med" -v bare="$bare_cpu" 'BEGIN {
    printf "sqlite3 children: %d at start-up, %d for %d tasks (%.2f per task)\n", s, t - s, n, (t - s) / n
    printf "sqlite3 children CPU: %.2f s a round, %.1f ms a child (one bare child alone: %.1f ms)\n",
      c, c * 1000 / (t - s), bare }'
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
