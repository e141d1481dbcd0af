#!/usr/bin/env bash
# Benchmarks tar extraction of sparse entries and of plain archives through the running
# service. (1) A 10 GiB sparse file of four 1 MiB data blocks, archived by GNU tar --sparse
# in the posix and gnu formats: POST /ude/archive/extract against bsdtar -xf, in median
# wall-clock seconds, and the disk each extracted file takes (its allocated blocks) against
# its size; beside them, one request extracting a tar of one small file, the cost of any
# request. (2) A plain 1 GiB tar and a zip of 500 MiB of files: the service against the
# service of BEFORE_BIN (a Release tandrel-core built from an earlier commit), when given,
# taking turns so that both meet the same load, in wall-clock and processor seconds; then
# bsdtar -xf and unzip. Each runs RUNS times (default 5); outputs are removed between runs.
# Needs about 4 GB of free disk under TMPDIR (default /tmp); all of it is removed at the end.
# Run on demand, never in CI:  BEFORE_BIN=/path/to/old/tandrel-core bench/run_archive_sparse_bench.sh
# Settings: RUNS, BUILD_DIR (default build/bench), SERVICE_BIN, BEFORE_BIN.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}

source "$root/bench/bench_lib.sh"
require_tools bsdtar tar zip unzip python3 curl truncate

choose_service_bin
after_bin=$service_bin
before_bin=${BEFORE_BIN:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-sparse-bench-XXXXXX")
before_pid=""
cleanup() {
  stop_service
  if [[ -n "$before_pid" ]]; then kill "$before_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the archives"
mkdir -p "$work/sparse" "$work/plain" "$work/zipped"
truncate -s 10G "$work/sparse/big.img"
for gib in 0 3 7 9; do
  head -c $((1 << 20)) /dev/urandom |
    dd of="$work/sparse/big.img" bs=1M seek=$((gib * 1024)) conv=notrunc status=none
done
(cd "$work/sparse" && tar --sparse --format=posix -cf ../sparse-posix.tar big.img &&
  tar --sparse --format=gnu -cf ../sparse-gnu.tar big.img)
rm "$work/sparse/big.img"
PYTHONPATH="$root/bench" python3 - "$work" <<'PY'
import os, random, sys
from bench_text import text_maker
work = sys.argv[1]
random.seed(1)
text = text_maker()
for i in range(8):  # 1 GiB in eight files
    with open(f"{work}/plain/part{i}.bin", "wb") as f:
        f.write(os.urandom(128 << 20))
chunk = text(8 << 20)
for i in range(50):  # 500 MiB: text and noise, so inflate has real work
    with open(f"{work}/zipped/part{i:02}.bin", "wb") as f:
        f.write(chunk if i % 2 == 0 else os.urandom(10 << 20))
        if i % 2 == 0:
            f.write(os.urandom(2 << 20))
PY
echo small >"$work/small.txt"
(cd "$work" && tar -cf plain.tar plain && zip -q -r zipped.zip zipped && tar -cf tiny.tar small.txt)
rm -rf "$work/plain" "$work/zipped"

# Each run starts with what earlier runs wrote on disk.
SYNC_BEFORE_RUNS=1

extract() {
  local port=$1 reply
  reply=$(curl -sf -X POST -d "{\"path\":\"$work/$2\",\"targetDir\":\"$work/out\"}" \
    "http://127.0.0.1:$port/ude/archive/extract")
  [[ $reply == *'"ok":true'* ]] || { echo "extract failed: $reply" >&2; exit 1; }
}

# tree_cpu PID: user + system seconds of the service and of its direct children (the
# archive worker, which has reaped the children that did the work) so far.
tree_cpu() {
  local pid sum=0
  for pid in "$1" $(ps -o pid= --ppid "$1"); do
    sum=$(python3 -c "import sys; print(float(sys.argv[1]) + float(sys.argv[2]))" "$sum" \
      "$(proc_cpu_seconds "$pid")")
  done
  echo "$sum"
}

# time_pair NAME ARCHIVE: extracts ARCHIVE RUNS times through this service and through the
# service before, taking turns, so that both meet the same load; prints the median wall-clock
# seconds and the median processor seconds of each.
time_pair() {
  local name=$1 archive=$2 side port pid start end cpu_start cpu_end
  local wall_mine=() wall_theirs=() cpu_mine=() cpu_theirs=()
  for _ in $(seq "$runs"); do
    for side in mine theirs; do
      if [[ $side == mine ]]; then port=$service_port pid=$service_pid; else port=$before_port pid=$before_pid; fi
      rm -rf "$work/out"
      mkdir -p "$work/out"
      sync
      cpu_start=$(tree_cpu "$pid")
      start=$(now)
      extract "$port" "$archive"
      end=$(now)
      sleep 0.2  # the worker reaps its child after the reply
      cpu_end=$(tree_cpu "$pid")
      if [[ $side == mine ]]; then
        wall_mine+=("$(seconds "$start" "$end")")
        cpu_mine+=("$(seconds "$cpu_start" "$cpu_end")")
      else
        wall_theirs+=("$(seconds "$start" "$end")")
        cpu_theirs+=("$(seconds "$cpu_start" "$cpu_end")")
      fi
    done
  done
  printf '%-40s %s s, processor %s s\n' "$name: service" \
    "$(printf '%s\n' "${wall_mine[@]}" | median)" "$(printf '%s\n' "${cpu_mine[@]}" | median)"
  printf '%-40s %s s, processor %s s\n' "$name: service before" \
    "$(printf '%s\n' "${wall_theirs[@]}" | median)" "$(printf '%s\n' "${cpu_theirs[@]}" | median)"
}

# disk_use FILE: its size and the bytes its allocated blocks take.
disk_use() {
  python3 - "$1" <<'PY'
import os, sys
st = os.stat(sys.argv[1])
used = st.st_blocks * 512
print(f"size {st.st_size} bytes, on disk {used} bytes ({100 * used / st.st_size:.3f} %)")
PY
}

echo "medians of $runs runs"
service_bin=$after_bin
start_service
time_runs "tar of one small file: service" extract "$service_port" tiny.tar
for format in posix gnu; do
  time_runs "sparse 10 GiB ($format): service" extract "$service_port" "sparse-$format.tar"
  printf '%-40s %s\n' "  service output" "$(disk_use "$work/out/big.img")"
  time_runs "sparse 10 GiB ($format): bsdtar -xf" bsdtar -xf "$work/sparse-$format.tar" -C "$work/out"
  printf '%-40s %s\n' "  bsdtar output" "$(disk_use "$work/out/big.img")"
done
if [[ -n "$before_bin" ]]; then
  mkdir -p "$work/data-before"
  before_port=$(free_port)
  "$before_bin" --data-dir "$work/data-before" --port "$before_port" >"$work/before.out" 2>&1 &
  before_pid=$!
  for _ in $(seq 200); do
    grep -q "listening" "$work/before.out" 2>/dev/null && break
    sleep 0.05
  done
  time_pair "tar 1 GiB" plain.tar
  time_pair "zip 500 MiB" zipped.zip
  kill "$before_pid" && wait "$before_pid" 2>/dev/null || true
  before_pid=""
else
  time_runs "tar 1 GiB: service" extract "$service_port" plain.tar
  time_runs "zip 500 MiB: service" extract "$service_port" zipped.zip
fi
stop_service
time_runs "tar 1 GiB: bsdtar -xf" bsdtar -xf "$work/plain.tar" -C "$work/out"
time_runs "zip 500 MiB: unzip" unzip -q "$work/zipped.zip" -d "$work/out"
