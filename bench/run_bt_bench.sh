#!/usr/bin/env bash
# Benchmarks BitTorrent tasks from magnet links through the running service against aria2c
# on the same magnet links: local libtorrent seeders (v1 torrent) of each torrent, announced
# to a local opentracker over HTTP, all on loopback. By default two torrents in the same run:
# 256 MiB in 256 KiB pieces, and 6 MiB in 16 KiB pieces (many small pieces, where every
# round trip of the one-piece-at-a-time pattern shows), each fetched from 1, 2 and then 4
# seeders (the time before the first piece grows with the peers a client waits on), each
# also with silent peers in the swarm: loopback listeners that accept connections and never
# answer (tests/bt/tools/silent_peers.py), announced to the tracker beside the seeders, as
# the dead peers of a public swarm are, and with stalling peers: listeners that answer the
# BitTorrent handshake and then say nothing (silent_peers.py --stall), as overloaded hosts do.
# "service" starts a fresh tandrel-core per run, posts /ude/tasks/create with the magnet link
# and waits on the task-event stream for the task's "completed" event (the metadata and the
# peers' warm-up included); its peak memory is the process's VmHWM at that moment. "aria2c"
# runs with DHT, LPD and peer exchange off and --seed-time=0; its peak memory is GNU time's
# maximum resident size. The two take turns, one run each per round. Outputs are removed and
# compared with the source after each run. Reports the medians of wall-clock time and peak
# memory, and the service's time as a multiple of aria2c's; a service task that fails is
# counted as failed, with its time and the task's error text on standard error.
# Run on demand, never in CI:  bench/run_bt_bench.sh
# Settings: RUNS (rounds, default 5), TORRENTS (default "256:256 6:16", each
# SIZE_MIB:PIECE_KIB), SEEDERS (seeder counts, ascending, default "1 2 4"), SILENT (silent
# peer counts beside each seeder count, default "0 3 21 40"), STALLING (stalling peer counts,
# each a case of its own, listed as the silent ones are, default "21"; 0 for none),
# TASK_LIMIT (seconds after which a service task counts as failed, default 150, so a swarm
# the service cannot fetch keeps the run bounded), SILENT_PLACE ("first", the default:
# the tracker lists them before the seeders, announced as leechers; "last": after them,
# announced as seeders on ports below the seeders'), BUILD_DIR, SERVICE_BIN (a service built
# elsewhere, instead of the Release build in BUILD_DIR).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}
read -r -a torrents <<<"${TORRENTS:-256:256 6:16}"
read -r -a seeder_counts <<<"${SEEDERS:-1 2 4}"
read -r -a silent_counts <<<"${SILENT:-0 3 21 40}"
read -r -a stalling_counts <<<"${STALLING:-21}"
export SERVICE_TASKS_LIMIT=${TASK_LIMIT:-150}
silent_place=${SILENT_PLACE:-first}
[[ $silent_place == first || $silent_place == last ]] ||
  { echo "SILENT_PLACE is first or last" >&2; exit 1; }

source "$root/bench/bench_lib.sh"
require_tools aria2c opentracker python3 sqlite3 curl
[[ -x /usr/bin/time ]] || { echo "missing /usr/bin/time: run scripts/deps.sh --test" >&2; exit 1; }
/usr/bin/python3 -c 'import libtorrent' 2>/dev/null ||
  { echo "missing python3-libtorrent: run scripts/deps.sh --test" >&2; exit 1; }

choose_service_bin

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

# The seeders run until their standard input closes: a FIFO held open by a sleep of ours.
mkfifo "$work/hold"
sleep infinity >"$work/hold" &
pids+=($!)

# start_seeder NAME PIECE_KIB LOG [ARGS...]: a seeder of $work/seed/NAME.bin; waits until it
# is ready.
start_seeder() {
  local name=$1 piece_kib=$2 log=$3
  shift 3
  /usr/bin/python3 "$root/tests/bt/tools/seeder.py" --data "$work/seed/$name.bin" \
    --piece-length $((piece_kib * 1024)) "$@" <"$work/hold" >"$log" 2>&1 &
  seeder_pid=$!
  for _ in $(seq 600); do grep -q ready "$log" 2>/dev/null && return 0; sleep 0.1; done
  echo "seeder of $name did not start" >&2
  exit 1
}

# Each torrent's info hash first (the tracker's whitelist needs them all), from a seeder
# that announces nowhere.
names=() hashes=()
for entry in "${torrents[@]}"; do
  size_mib=${entry%%:*} piece_kib=${entry##*:}
  name="t${size_mib}m-${piece_kib}k"
  echo "creating a ${size_mib} MiB file"
  head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/seed/$name.bin"
  start_seeder "$name" "$piece_kib" "$work/$name.probe"
  kill "$seeder_pid"; wait "$seeder_pid" 2>/dev/null || true
  hash=$(sed -n 's/.*info_hash=\([0-9a-f]*\).*/\1/p' "$work/$name.probe")
  [[ -n "$hash" ]] || { echo "seeder of $name gave no info hash" >&2; exit 1; }
  names+=("$name") hashes+=("$hash")
done

tracker_port=$(free_port)
printf '%s\n' "${hashes[@]}" >"$work/tracker/whitelist"
chmod 644 "$work/tracker/whitelist"
opentracker -i 127.0.0.1 -p "$tracker_port" -P "$tracker_port" -d "$work/tracker" -u nobody \
  -w whitelist >"$work/tracker.log" 2>&1 &
pids+=($!)
tracker="http://127.0.0.1:$tracker_port/announce"
tracker_q=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' \
  "$tracker")

# The silent peers: as many listeners as the largest count, on ports from 20000 (below the
# seeders' ports, which come from the ephemeral range). The tracker lists leechers before
# seeders, in rising port order, and seeders after them in falling port order: announced as
# leechers they come first, announced as seeders on these low ports they come last.
max_silent=0
for n in "${silent_counts[@]}"; do
  if ((n > max_silent)); then max_silent=$n; fi
done
silent_ports=()
if ((max_silent > 0)); then
  /usr/bin/python3 "$root/tests/bt/tools/silent_peers.py" --count "$max_silent" \
    --first-port 20000 <"$work/hold" >"$work/silent.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/silent.log" 2>/dev/null && break; sleep 0.1; done
  IFS=, read -r -a silent_ports <<<"$(sed -n 's/^ready ports=//p' "$work/silent.log")"
  ((${#silent_ports[@]} == max_silent)) || { echo "silent peers did not start" >&2; exit 1; }
fi
# The stalling peers likewise, on ports after the silent ones'.
max_stalling=0
for n in "${stalling_counts[@]}"; do
  if ((n > max_stalling)); then max_stalling=$n; fi
done
stalling_ports=()
if ((max_stalling > 0)); then
  /usr/bin/python3 "$root/tests/bt/tools/silent_peers.py" --stall --count "$max_stalling" \
    --first-port 20500 <"$work/hold" >"$work/stalling.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/stalling.log" 2>/dev/null && break; sleep 0.1; done
  IFS=, read -r -a stalling_ports <<<"$(sed -n 's/^ready ports=//p' "$work/stalling.log")"
  ((${#stalling_ports[@]} == max_stalling)) || { echo "stalling peers did not start" >&2; exit 1; }
fi

# announce_silent EVENT HASH COUNT [KIND]: announces the first COUNT silent (or, with KIND
# stalling, stalling) peers for HASH to the tracker with EVENT (started or stopped), each under
# a peer id of its own.
announce_silent() {
  local left=1
  local -a ports=("${silent_ports[@]:0:$3}")
  if [[ ${4:-silent} == stalling ]]; then ports=("${stalling_ports[@]:0:$3}"); fi
  if [[ $silent_place == last ]]; then left=0; fi
  /usr/bin/python3 - "$tracker" "$1" "$2" "$left" "${ports[@]}" <<'PY'
import sys, urllib.parse, urllib.request
tracker, event, info_hash, left, ports = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
for port in ports:
    query = urllib.parse.urlencode({
        "info_hash": bytes.fromhex(info_hash), "peer_id": ("-SILENT-%012d" % int(port)).encode(),
        "port": port, "uploaded": 0, "downloaded": 0, "left": left, "event": event,
        "compact": 1})
    urllib.request.urlopen(tracker + "?" + query, timeout=10).read()
PY
}

# One task through a fresh service. Prints "seconds peak_kib", or "failed seconds" when the
# task failed (a swarm the service cannot fetch is a figure too, not the end of the run).
service_run() {
  local seconds started
  start_service
  started=$(date +%s.%N)
  if seconds=$(service_tasks "$service_port" "$work/out" "$magnet" 2>"$work/service_tasks.err"); then
    echo "$seconds $(proc_peak_kib "$service_pid")"
  else
    echo "failed $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')"
    # Why it failed, from the task's row.
    curl -s -H 'Host: 127.0.0.1' "http://127.0.0.1:$service_port/ude/tasks/list" |
      python3 -c 'import json, sys; [print("  task error:", t.get("errorMessage"), file=sys.stderr) for t in json.load(sys.stdin)]' ||
      true
  fi
  stop_service
}

aria2_run() {
  local started ended
  started=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/aria2.mem" aria2c --enable-dht=false --enable-dht6=false \
    --bt-enable-lpd=false --enable-peer-exchange=false --seed-time=0 --bt-save-metadata=false \
    --dir "$work/out" --out "$name.bin" --quiet=true "$magnet" >"$work/aria2.log" 2>&1 ||
    { echo "aria2c failed:" >&2; cat "$work/aria2.log" >&2; exit 1; }
  ended=$(date +%s.%N)
  echo "$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", b - a }') $(cat "$work/aria2.mem")"
}

# measure: the rounds of the torrent $name, the service and aria2c in turn. Sets service and
# aria2 to "median_seconds median_peak_kib" of the runs that completed (empty when none did),
# and service_failed to the number of service runs whose task failed; each run's figures go
# to standard error.
measure() {
  local kind line i
  local -A times=() mems=()
  service_failed=0
  for i in $(seq "$runs"); do
    for kind in service aria2c; do
      rm -rf "$work/out" && mkdir -p "$work/out"
      if [[ $kind == service ]]; then line=$(service_run); else line=$(aria2_run); fi
      if [[ $line == failed* ]]; then
        service_failed=$((service_failed + 1))
        echo "  $kind run $i: task failed after ${line#* } s" >&2
        continue
      fi
      cmp -s "$work/out/$name.bin" "$work/seed/$name.bin" || { echo "$kind: output differs" >&2; exit 1; }
      times[$kind]+="${line% *} "
      mems[$kind]+="${line#* } "
      echo "  $kind run $i: ${line% *} s, peak ${line#* } KiB" >&2
    done
  done
  for kind in service aria2c; do
    line=""
    if [[ -n "${times[$kind]:-}" ]]; then
      line="$(printf '%s\n' ${times[$kind]} | median) $(printf '%s\n' ${mems[$kind]} | median)"
    fi
    if [[ $kind == service ]]; then service=$line; else aria2=$line; fi
  done
}

# row LABEL SIZE_MIB "SECONDS KIB" [RATIO]
row() {
  local figures=$3
  printf '  %-28s median %7.2f s  %7.1f MiB/s  peak memory %7.1f MiB%s\n' "$1" "${figures% *}" \
    "$(awk -v s="$2" -v t="${figures% *}" 'BEGIN { printf "%.1f", s / t }')" \
    "$(awk -v m="${figures#* }" 'BEGIN { printf "%.1f", m / 1024 }')" "${4:-}"
}

results=()
for i in "${!torrents[@]}"; do
  entry=${torrents[$i]} name=${names[$i]}
  size_mib=${entry%%:*} piece_kib=${entry##*:}
  hash=${hashes[$i]}
  magnet="magnet:?xt=urn:btih:$hash&dn=$name.bin&tr=$tracker_q"
  # Seeders join as the counts grow; those of a torrent stay until the run ends.
  seeding=0
  for count in "${seeder_counts[@]}"; do
    while ((seeding < count)); do
      seeding=$((seeding + 1))
      start_seeder "$name" "$piece_kib" "$work/$name.seeder$seeding" --tracker "$tracker"
      pids+=("$seeder_pid")
    done
    sleep 2  # the new seeders' first announces
    cases=()
    for silent in "${silent_counts[@]}"; do cases+=("silent:$silent"); done
    for stalling in "${stalling_counts[@]}"; do
      if ((stalling > 0)); then cases+=("stalling:$stalling"); fi
    done
    for case in "${cases[@]}"; do
      kind=${case%%:*} silent=${case##*:}
      label="$count seeders"
      if ((silent > 0)); then
        label+=", $silent $kind peers listed $silent_place"
        announce_silent started "$hash" "$silent" "$kind"
      fi
      echo "fetching a $size_mib MiB torrent ($piece_kib KiB pieces) from $label, $runs rounds"
      measure
      if ((silent > 0)); then announce_silent stopped "$hash" "$silent" "$kind"; fi
      results+=("$size_mib MiB, $piece_kib KiB pieces, $label:")
      if [[ -z $service ]]; then
        results+=("  service (create->completed)  every task failed ($service_failed of $runs)")
      else
        ratio=$(awk -v s="${service% *}" -v a="${aria2% *}" 'BEGIN { printf "  (%.2fx aria2c)", s / a }')
        if ((service_failed > 0)); then ratio+=", $service_failed of $runs tasks failed"; fi
        results+=("$(row "service (create->completed)" "$size_mib" "$service" "$ratio")")
      fi
      results+=("$(row "aria2c" "$size_mib" "$aria2")")
    done
  done
done
printf '%s\n' "${results[@]}"
