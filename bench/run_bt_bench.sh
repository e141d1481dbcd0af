#!/usr/bin/env bash
# Benchmarks a BitTorrent task from a magnet link through the running service against
# aria2c on the same magnet link: one local libtorrent seeder (v1 torrent) announced to a
# local opentracker over HTTP, all on loopback. "service" starts a fresh tandrel-core per
# run, posts /ude/tasks/create with the magnet link and waits on the task-event stream for
# the task's "completed" event; its peak memory is the process's VmHWM at that moment.
# "aria2c" runs with DHT, LPD and peer exchange off and --seed-time=0; its peak memory is
# GNU time's maximum resident size. Outputs are removed and compared with the source after
# each run. Reports the medians of wall-clock time and peak memory.
# Run on demand, never in CI:  bench/run_bt_bench.sh
# Settings: RUNS (default 5), SIZE_MIB (default 512), PIECE_KIB (default 256), BUILD_DIR.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-512}
piece_kib=${PIECE_KIB:-256}

source "$root/bench/bench_lib.sh"
require_tools aria2c opentracker python3 sqlite3
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time: run scripts/deps.sh --test" >&2; exit 1; }
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null ||
  { echo "missing python3-libtorrent: run scripts/deps.sh --test" >&2; exit 1; }

echo "building the service (Release) in $build"
build_bench tandrel-core
service_bin="$build/tandrel-core"

work=$(mktemp -d /tmp/tandrel-bt-bench-XXXXXX)
pids=()
cleanup() {
  stop_service
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/seed" "$work/tracker"
chmod 755 "$work" "$work/tracker"

echo "creating a ${size_mib} MiB file"
head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/seed/big.bin"

# The info hash first (the tracker's whitelist needs it), from a seeder that announces nowhere.
# The seeders run until their standard input closes: a FIFO held open by a sleep of ours.
mkfifo "$work/hold"
sleep infinity >"$work/hold" &
pids+=($!)
/usr/bin/python3 "$root/tests/bt/tools/seeder.py" --data "$work/seed/big.bin" \
  --piece-length $((piece_kib * 1024)) --torrent-out "$work/big.torrent" <"$work/hold" >"$work/probe.out" &
probe=$!
for _ in $(seq 600); do grep -q ready "$work/probe.out" 2>/dev/null && break; sleep 0.1; done
info_hash=$(sed -n 's/.*info_hash=\([0-9a-f]*\).*/\1/p' "$work/probe.out")
kill "$probe"; wait "$probe" 2>/dev/null || true
[[ -n "$info_hash" ]] || { echo "seeder did not start" >&2; exit 1; }

tracker_port=$(free_port)
echo "$info_hash" >"$work/tracker/whitelist"
chmod 644 "$work/tracker/whitelist"
opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -d "$work/tracker" -u nobody \
  -w whitelist >"$work/tracker.log" 2>&1 &
pids+=($!)
tracker="http://127.0.0.1:$tracker_port/announce"
/usr/bin/python3 "$root/tests/bt/tools/seeder.py" --data "$work/seed/big.bin" \
  --piece-length $((piece_kib * 1024)) --tracker "$tracker" <"$work/hold" >"$work/seeder.out" 2>&1 &
pids+=($!)
for _ in $(seq 600); do grep -q ready "$work/seeder.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$work/seeder.out" || { echo "seeder did not start" >&2; exit 1; }
sleep 2  # the seeder's first announce
magnet="magnet:?xt=urn:btih:$info_hash&dn=big.bin&tr=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$tracker")"
out="$work/out/big.bin"

# One task through a fresh service. Prints "seconds peak_kib".
service_run() {
  local seconds
  start_service
  seconds=$(service_tasks "$service_port" "$work/out" "$magnet")
  echo "$seconds $(proc_peak_kib "$service_pid")"
  stop_service
}

aria2_run() {
  local started ended
  started=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/aria2.mem" aria2c --enable-dht=false --enable-dht6=false \
    --bt-enable-lpd=false --enable-peer-exchange=false --seed-time=0 --bt-save-metadata=false \
    --dir "$work/out" --out big.bin --quiet=true "$magnet" >"$work/aria2.log" 2>&1 ||
    { echo "aria2c failed:" >&2; cat "$work/aria2.log" >&2; exit 1; }
  ended=$(date +%s.%N)
  echo "$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }') $(cat "$work/aria2.mem")"
}

measure() {
  local name=$1 kind=$2 times=() mems=() line
  for i in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    if [[ $kind == service ]]; then line=$(service_run); else line=$(aria2_run); fi
    cmp -s "$out" "$work/seed/big.bin" || { echo "$name: output differs" >&2; exit 1; }
    times+=("${line% *}")
    mems+=("${line#* }")
    echo "  $name run $i: ${line% *} s, peak ${line#* } KiB" >&2
  done
  local t m
  t=$(printf '%s\n' "${times[@]}" | median)
  m=$(printf '%s\n' "${mems[@]}" | median)
  printf '%-28s median %7.2f s  %7.1f MiB/s  peak memory %7.1f MiB\n' "$name" "$t" \
    "$(awk -v s="$size_mib" -v t="$t" 'BEGIN { printf "%.1f", s / t }')" \
    "$(awk -v m="$m" 'BEGIN { printf "%.1f", m / 1024 }')"
}

echo "fetching a $size_mib MiB torrent ($piece_kib KiB pieces), $runs runs each"
results=()
results+=("$(measure "service (create->completed)" service)")
results+=("$(measure "aria2c" aria2)")
printf '%s\n' "${results[@]}"
