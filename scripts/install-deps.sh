#!/usr/bin/env bash
# Installs what building, running and testing need on a fresh Debian 12 machine,
# and any further packages named on the command line.
set -euo pipefail

# What building and running need; the tests name their own peers and tools.
packages=(
  cmake g++ make git pkg-config python3 curl
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libcli11-dev libssl-dev libnghttp2-dev
)
# Callers may name more packages of their own.
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=300 update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y \
    --no-install-recommends "${missing[@]}"
fi
