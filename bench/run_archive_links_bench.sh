#!/usr/bin/env bash
# Benchmarks extraction of archives whose entries name one file many times, through the
# running service, beside bsdtar -xf of the same file: (1) a tgz of one 64 MiB file and 15
# hard links to it, (2) a tar of one 8 MiB file and 100 hard links, (3) a GNU tar of a sparse
# 2 GiB image and a hard link to it: median wall-clock seconds and the disk the output takes
# (allocated blocks, a file under several names counted once); (4) a zip of 16 central
# records naming one local header of a 256 MiB bzip2 entry: the reply, its seconds and the
# bytes written (bsdtar, which writes every record, runs once). With BEFORE_BIN (a Release
# tandrel-core of an earlier commit, its worker beside it) the same is measured for it.
# Each runs RUNS times (default 5). Needs about 9 GB of free disk under TMPDIR (default /tmp)
# for the overlapping zip's output by bsdtar and BEFORE_BIN; all of it is removed at the end.
# Run on demand, never in CI:  BEFORE_BIN=/path/to/old/tandrel-core bench/run_archive_links_bench.sh
# Settings: RUNS, BUILD_DIR (default build/bench), SERVICE_BIN, BEFORE_BIN.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-5}

source "$root/bench/bench_lib.sh"
require_tools bsdtar tar python3 curl truncate

choose_service_bin
after_bin=$service_bin
before_bin=${BEFORE_BIN:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-links-bench-XXXXXX")
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the archives"
mkdir -p "$work/src"
(
  cd "$work/src"
  head -c $((64 << 20)) /dev/zero >big.bin
  for i in $(seq 15); do ln big.bin "big-$i.bin"; done
  tar -czf ../links.tgz big.bin big-*.bin
  rm -f big*.bin
  head -c $((8 << 20)) /dev/urandom >one.bin
  for i in $(seq 100); do ln one.bin "one-$i.bin"; done
  tar -cf ../links.tar one.bin one-*.bin
  rm -f one*.bin
  truncate -s 2G disk.img
  printf 'boot' | dd of=disk.img conv=notrunc status=none
  ln disk.img disk-copy.img
  tar --sparse --format=gnu -cf ../sparse.tar disk.img disk-copy.img
  rm -f disk*.img
)
python3 - "$work/overlap.zip" <<'PY'
import struct, sys, zipfile, zlib
path = sys.argv[1]
with zipfile.ZipFile(path, "w", zipfile.ZIP_BZIP2) as z:
    with z.open("f00.bin", "w", force_zip64=False) as f:
        block = bytes(1 << 20)
        for _ in range(256):
            f.write(block)
data = open(path, "rb").read()
end = data.rfind(b"PK\x05\x06")
size, offset = struct.unpack_from("<II", data, end + 12)
record = data[offset:offset + size]
records = b"".join(record[:46] + b"f%02d.bin" % i + record[46 + 7:] for i in range(16))
tail = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 16, 16, len(records), offset, 0)
open(path, "wb").write(data[:offset] + records + tail)
PY
rm -rf "$work/src"
ls -l "$work"/links.tgz "$work"/links.tar "$work"/sparse.tar "$work"/overlap.zip

extract() {
  curl -s -X POST -d "{\"path\":\"$work/$1\",\"targetDir\":\"$work/out\"}" \
    "http://127.0.0.1:$service_port/ude/archive/extract"
}
extract_ok() {
  local reply
  reply=$(extract "$1")
  [[ $reply == *'"ok":true'* ]] || { echo "extract failed: $reply" >&2; exit 1; }
}

# disk_of DIR: the bytes the allocated blocks below DIR take, each file counted once however
# many names it has, and the number of distinct files.
disk_of() {
  python3 - "$1" <<'PY'
import os, sys
seen, used = set(), 0
for top, _, files in os.walk(sys.argv[1]):
    for name in files:
        st = os.lstat(os.path.join(top, name))
        if (st.st_dev, st.st_ino) not in seen:
            seen.add((st.st_dev, st.st_ino))
            used += st.st_blocks * 512
print(f"on disk {used} bytes in {len(seen)} files")
PY
}

measure_links() {
  local who=$1
  shift
  local archive
  for archive in links.tgz links.tar sparse.tar; do
    if [[ $who == bsdtar ]]; then
      time_runs "$archive: bsdtar -xf" bsdtar -xf "$work/$archive" -C "$work/out"
    else
      time_runs "$archive: $who" extract_ok "$archive"
    fi
    printf '%-40s %s\n' "  output" "$(disk_of "$work/out")"
  done
  rm -rf "$work/out"
}

measure_overlap() {
  local who=$1 start end reply
  rm -rf "$work/out" && mkdir -p "$work/out"
  start=$(now)
  if [[ $who == bsdtar ]]; then
    reply=$(bsdtar -xf "$work/overlap.zip" -C "$work/out" 2>&1 && echo "ok") || true
  else
    reply=$(extract overlap.zip)
  fi
  end=$(now)
  printf '%-40s %s s, %s\n' "overlap.zip: $who" "$(seconds "$start" "$end")" "$(disk_of "$work/out")"
  printf '%-40s %s\n' "  reply" "${reply:0:160}"
  rm -rf "$work/out"
}

echo "medians of $runs runs"
measure_links bsdtar
measure_overlap bsdtar
for side in after before; do
  if [[ $side == after ]]; then service_bin=$after_bin; else service_bin=$before_bin; fi
  [[ -n $service_bin ]] || continue
  echo "service ($side): $service_bin"
  start_service
  measure_links "service $side"
  measure_overlap "service $side"
  stop_service
done
