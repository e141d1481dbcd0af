#!/usr/bin/env bash
# Benchmarks extraction through the running service: a 500 MiB deflate zip and a 1 GiB plain
# tar of many files (each also extracted over its own earlier output, so that every name is
# already there and is replaced), and a 200 MiB zip of LZMA entries (python's zipfile),
# against bsdtar -xf of the same file. Each runs RUNS times (default 5) and the median
# wall-clock seconds are printed. To compare builds, set SERVICE_BINS to their executables
# separated by ':'; each is measured in turn on the same archives.
# Run on demand, never in CI:  bench/run_extract_bench.sh
# Settings: RUNS, BUILD_DIR (default build/bench), SERVICE_BINS.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}

source "$root/bench/bench_lib.sh"
require_tools bsdtar zip tar python3 curl

if [[ -z "${SERVICE_BINS:-}" ]]; then
  choose_service_bin
  SERVICE_BINS=$service_bin
fi

work=$(mktemp -d /tmp/tandrel-extract-bench-XXXXXX)
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the archives"
PYTHONPATH="$root/bench" python3 - "$work" <<'PY'
import os, random, sys, zipfile
from bench_text import text_maker
work = sys.argv[1]
random.seed(1)
text = text_maker()
# 500 MiB in 2,000 files of text and noise, so inflate has real work.
os.makedirs(f"{work}/zipped", exist_ok=True)
for i in range(2000):
    with open(f"{work}/zipped/f{i:04}.bin", "wb") as f:
        f.write(text(192 << 10) if i % 2 == 0 else os.urandom(192 << 10))
        f.write(os.urandom(64 << 10))
# 1 GiB in 8,192 files of 128 KiB.
os.makedirs(f"{work}/tarred", exist_ok=True)
for i in range(8192):
    with open(f"{work}/tarred/f{i:04}.bin", "wb") as f:
        f.write(os.urandom(128 << 10))
# 200 MiB of LZMA entries: 200 files of 1 MiB of text.
with zipfile.ZipFile(f"{work}/lzma.zip", "w", zipfile.ZIP_LZMA) as z:
    for i in range(200):
        z.writestr(f"lzma/f{i:03}.txt", text(1 << 20))
PY
(cd "$work" && zip -q -r big.zip zipped && tar -cf big.tar tarred && rm -rf zipped tarred)

extract() {
  local reply
  reply=$(curl -sf -X POST -d "{\"path\":\"$work/$1\",\"targetDir\":\"$work/out\"}" \
    "http://127.0.0.1:$port/ude/archive/extract")
  [[ $reply == *'"ok":true'* ]] || { echo "extract failed: $reply" >&2; exit 1; }
}

# Extracts twice into one target and times the second extraction alone, every name of which
# is already there.
extract_over() {
  local times=() start end
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    extract "$1"
    start=$(now)
    extract "$1"
    end=$(now)
    times+=("$(seconds "$start" "$end")")
  done
  printf '%-40s %s s\n' "$2" "$(printf '%s\n' "${times[@]}" | median)"
}

echo "medians of $runs runs"
time_runs "zip 200 MiB LZMA: bsdtar -xf" bsdtar -xf "$work/lzma.zip" -C "$work/out"
IFS=: read -r -a bins <<<"$SERVICE_BINS"
for service_bin in "${bins[@]}"; do
  echo "service: $service_bin"
  start_service
  port=$service_port
  time_runs "zip 500 MiB deflate" extract big.zip
  extract_over big.zip "zip 500 MiB deflate, over itself"
  time_runs "tar 1 GiB" extract big.tar
  extract_over big.tar "tar 1 GiB, over itself"
  rm -rf "$work/out" && mkdir -p "$work/out"
  if curl -sf -X POST -d "{\"path\":\"$work/lzma.zip\",\"targetDir\":\"$work/out\"}" \
    "http://127.0.0.1:$port/ude/archive/extract" | grep -q '"ok":true'; then
    time_runs "zip 200 MiB LZMA" extract lzma.zip
  else
    echo "zip 200 MiB LZMA                         fails"
  fi
  stop_service
done
