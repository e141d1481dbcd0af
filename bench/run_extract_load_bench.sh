#!/usr/bin/env bash
# Benchmarks the extractions whose cost is the kernel's or the slowest codec's, not the
# service's, beside bsdtar -xf of the same file, in turn: a tar of 200,000 one-byte files,
# zips of 120,000 and 300,000 empty directories, a tar.gz of 2,000 small files and a 7z of
# 300 MB of text packed with PPMd at order 32 (7-Zip's setting for PPMd at -mx9). With
# BUSY=1 a busy loop runs on every core meanwhile, so that every wake of the service waits
# for a time slice, as on a loaded machine. Prints the median wall seconds of each and the
# ratio to bsdtar. Run on demand, never in CI:  BUSY=1 bench/run_extract_load_bench.sh
# Settings: RUNS (default 3), BUSY, PPMD (default 1; 0 leaves out the 7z, which takes a few
# minutes to make), BUILD_DIR (default build/bench), SERVICE_BIN.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
runs=${RUNS:-3}

source "$root/bench/bench_lib.sh"
require_tools bsdtar 7z tar python3 curl
choose_service_bin

work=$(mktemp -d /tmp/tandrel-load-bench-XXXXXX)
busy=()
cleanup() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n "${service_pid:-}" ]] && kill "$service_pid" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

echo "making the archives"
PYTHONPATH="$root/bench" python3 - "$work" "${PPMD:-1}" <<'PY'
import os, random, sys, tarfile, zipfile
from bench_text import text_maker
work, ppmd = sys.argv[1], sys.argv[2] == "1"
os.chdir(work)
for d in range(200):
    os.makedirs(f"many/d{d:03}", exist_ok=True)
    for i in range(1000):
        with open(f"many/d{d:03}/f{i:04}", "w") as f:
            f.write("x")
for n in (120_000, 300_000):
    with zipfile.ZipFile(f"dirs{n // 1000}k.zip", "w") as z:
        for i in range(n):
            z.writestr(zipfile.ZipInfo(f"d{i // 1000:03}/e{i:06}/"), b"")
os.makedirs("small", exist_ok=True)
for i in range(2000):
    with open(f"small/f{i:04}.txt", "w") as f:
        f.write("x" * (100 + i % 900))
if ppmd:
    text = text_maker(random.Random(32))
    os.makedirs("text", exist_ok=True)
    for i in range(300):
        with open(f"text/f{i:03}.txt", "wb") as f:
            f.write(text(1_006_000))
PY
(cd "$work" && tar cf many.tar many && rm -rf many && tar czf small.tgz small && rm -rf small)
if [[ "${PPMD:-1}" == "1" ]]; then
  (cd "$work" && 7z a -bd -m0=PPMd:o=32:mem=192m -mx=9 ppmd.7z text >/dev/null && rm -rf text)
fi

read -r service_pid port < <(start_named "$service_bin")
if [[ "${BUSY:-0}" == "1" ]]; then
  for _ in $(seq "$(nproc)"); do (while :; do :; done) & busy+=($!); done
fi

archives=(many.tar dirs120k.zip dirs300k.zip small.tgz)
[[ "${PPMD:-1}" == "1" ]] && archives+=(ppmd.7z)
printf '%-14s %9s %9s %7s\n' archive service bsdtar ratio
for name in "${archives[@]}"; do
  ours=() theirs=()
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" && mkdir "$work/out"
    start=$(now)
    reply=$(curl -s -X POST "http://127.0.0.1:$port/ude/archive/extract" \
      -d "{\"path\":\"$work/$name\",\"targetDir\":\"$work/out\"}")
    ours+=("$(seconds "$start" "$(now)")")
    [[ "$reply" == *'"ok":true'* ]] || { echo "$name: $reply" >&2; exit 1; }
    rm -rf "$work/out" && mkdir "$work/out"
    start=$(now)
    bsdtar -xf "$work/$name" -C "$work/out"
    theirs+=("$(seconds "$start" "$(now)")")
  done
  a=$(printf '%s\n' "${ours[@]}" | median)
  b=$(printf '%s\n' "${theirs[@]}" | median)
  printf '%-14s %9s %9s %7s\n' "$name" "$a" "$b" "$(python3 -c "print(f'{$a / $b:.2f}')")"
done
rm -rf "$work/out"
