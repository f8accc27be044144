#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build, tests, benchmarks and
# CI need, and only those not installed yet.  Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang make binutils pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
)
if [[ "${1:-}" == "--ci" ]]; then
  packages+=(qemu-user)
fi
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(libopenblas-dev libdnnl-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
