#!/usr/bin/env bash
# Benchmarks RAR comics through the running service, beside unar in the same run: a solid RAR 4
# cbr of 30 stored pages of 1-3 MiB (read through libunarr; no RAR writer is packaged here, so
# the script writes the archives itself, stored members, every page after the first flagged
# solid as WinRAR flags them), and the same pages as a plain RAR 4 cbr and a RAR 5 cbr (read
# through libarchive). For each archive: POST /ude/archive/extract, GET /ude/archive/read of
# its last page and GET /ude/archive/images, each run RUNS times (default 9) after one run to
# warm up; the solid cbr's extraction and last-page read are also timed with unar (unar -o,
# and unar of the last page alone). Prints the median wall-clock milliseconds. To compare
# builds, set SERVICE_BINS to their executables separated by ':'; each is measured in turn on
# the same archives, and unar beside each.
# Run on demand, never in CI:  bench/run_rar_bench.sh
# Settings: RUNS, BUILD_DIR (default build/bench), SERVICE_BINS.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-9}

source "$root/bench/bench_lib.sh"
require_tools unar lsar bsdtar python3 curl

if [[ -z "${SERVICE_BINS:-}" ]]; then
  choose_service_bin
  SERVICE_BINS=$service_bin
fi

work=$(mktemp -d /tmp/tandrel-rar-bench-XXXXXX)
cleanup() {
  stop_service
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the archives"
python3 - "$work" <<'PY'
import os, random, struct, sys, zlib
work = sys.argv[1]
random.seed(1)
pages = [(f"pages\\{i:02}.jpg", os.urandom(random.randint(1 << 20, 3 << 20))) for i in range(30)]

def rar4_block(kind, flags, body):
    head = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
    return struct.pack("<H", zlib.crc32(head) & 0xFFFF) + head

def rar4(solid):
    out = b"Rar!\x1a\x07\x00" + rar4_block(0x73, 0x08 if solid else 0, b"\0" * 6)
    dos_time = (40 << 25) | (1 << 21) | (1 << 16)
    for n, (name, data) in enumerate(pages):
        flags = 0x8000 | (0x10 if solid and n > 0 else 0)
        raw = name.encode()
        body = struct.pack("<IIBIIBBHI", len(data), len(data), 2, zlib.crc32(data), dos_time,
                           29, 0x30, len(raw), 0x20) + raw
        out += rar4_block(0x74, flags, body) + data
    return out + rar4_block(0x7B, 0x4000, b"")

def vint(v):
    out = b""
    while True:
        b = v & 0x7F
        v >>= 7
        out += bytes([b | (0x80 if v else 0)])
        if not v:
            return out

def rar5_block(header):
    sized = vint(len(header)) + header
    return struct.pack("<I", zlib.crc32(sized)) + sized

def rar5():
    out = b"Rar!\x1a\x07\x01\x00" + rar5_block(vint(1) + vint(0) + vint(0))
    for name, data in pages:
        raw = name.replace("\\", "/").encode()
        header = (vint(2) + vint(0x02) + vint(len(data)) + vint(0x04) + vint(len(data)) +
                  vint(0o100644) + struct.pack("<I", zlib.crc32(data)) + vint(0) + vint(1) +
                  vint(len(raw)) + raw)
        out += rar5_block(header) + data
    return out + rar5_block(vint(5) + vint(0) + vint(0))

for name, data in (("solid.cbr", rar4(True)), ("plain4.cbr", rar4(False)), ("rar5.cbr", rar5())):
    with open(f"{work}/{name}", "wb") as f:
        f.write(data)
PY
# The archives are what the RAR tools read: every page passes unar's test.
for archive in solid.cbr plain4.cbr rar5.cbr; do
  lsar -t "$work/$archive" | grep -q '30 passed, 0 failed' ||
    { echo "lsar does not pass $archive" >&2; exit 1; }
done
last='pages/29.jpg'

extract() {
  local reply
  reply=$(curl -sf -X POST -d "{\"path\":\"$work/$1\",\"targetDir\":\"$work/out\"}" \
    "http://127.0.0.1:$port/ude/archive/extract")
  [[ $reply == *'"ok":true'* ]] || { echo "extract failed: $reply" >&2; exit 1; }
}

# The page's reply (megabytes of base64) goes to a file; only its end is looked at.
read_last() {
  curl -sf -o "$work/page.json" "http://127.0.0.1:$port/ude/archive/read?path=$work/$1&entry=$last"
  [[ $(tail -c 40 "$work/page.json") == *'"ok":true'* ]] ||
    { echo "read failed: $(head -c 200 "$work/page.json")" >&2; exit 1; }
}

list_images() {
  local reply
  reply=$(curl -sf "http://127.0.0.1:$port/ude/archive/images?path=$work/$1")
  [[ $reply == *'"total":30,'* ]] || { echo "images failed: $reply" >&2; exit 1; }
}

# ms_runs NAME COMMAND...: one run to warm up, then $runs runs, each after emptying $work/out;
# prints the median milliseconds.
ms_runs() {
  local name=$1 start end
  shift
  local times=()
  rm -rf "$work/out" && mkdir -p "$work/out" && "$@" >/dev/null
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    mkdir -p "$work/out"
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    times+=("$((end - start))")
  done
  printf '%-44s %8.1f ms\n' "$name" \
    "$(printf '%s\n' "${times[@]}" | median | awk '{ print $1 / 1e6 }')"
}

IFS=: read -r -a bins <<<"$SERVICE_BINS"
echo "medians of $runs runs"
for bin in "${bins[@]}"; do
  echo "== $bin"
  service_bin=$bin
  start_service
  port=$service_port
  for archive in solid.cbr plain4.cbr rar5.cbr; do
    # A build before libunarr refuses the solid cbr: say so and go on.
    reply=$(curl -s "http://127.0.0.1:$port/ude/archive/images?path=$work/$archive")
    if [[ $reply != *'"total":30,'* ]]; then
      printf '%-44s %s\n' "$archive: refused" "$reply"
      continue
    fi
    ms_runs "$archive extract: service" extract "$archive"
    ms_runs "$archive last page read: service" read_last "$archive"
    ms_runs "$archive images: service" list_images "$archive"
  done
  ms_runs "solid.cbr extract: unar" unar -q -o "$work/out" -D "$work/solid.cbr"
  ms_runs "solid.cbr last page: unar" unar -q -o "$work/out" -D "$work/solid.cbr" "$last"
  stop_service
done
