#!/usr/bin/env bash
# Installs what building, running and testing need on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  cmake g++ make git pkg-config python3 curl
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libcli11-dev
  nginx-light haproxy wrk
  g++-mingw-w64-x86-64 wine64
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y \
    --no-install-recommends "${missing[@]}"
fi
