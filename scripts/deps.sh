#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that are not installed yet.
#   scripts/deps.sh          what building and running the service needs
#   scripts/deps.sh --test   that, plus what the tests and benchmarks use
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libicu-dev
  libarchive-dev libunarr-dev liblzma-dev libzip-dev libseccomp-dev zlib1g-dev sqlite3
)
test_pkgs=(
  libgtest-dev libgmock-dev libcpp-httplib-dev nginx-light
  zip unzip libarchive-tools p7zip-full unar xz-utils zstd python3 curl aria2 procps time clang-format git
  pandoc epubcheck default-jre-headless python3-docx python3-openpyxl python3-xlsxwriter
  python3-libtorrent opentracker wrk
)

want=("${build_pkgs[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_pkgs[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # On a fresh machine another package manager (unattended upgrades) may hold the lock for
  # a while: wait for it instead of failing at once.
  lock_wait=(-o DPkg::Lock::Timeout=600)
  apt-get "${lock_wait[@]}" update -qq || apt-get "${lock_wait[@]}" update
  apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
