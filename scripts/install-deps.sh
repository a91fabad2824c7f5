#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
#   --scan  only what building the console scanner needs (no test tools)
# Nothing is installed, and no rights are asked for, when every package is
# there; otherwise apt-get runs as root, through sudo for another user.
set -euo pipefail

# What the console scanner itself links.
packages=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev nlohmann-json3-dev
  zlib1g-dev
  libregf-dev libbfio-dev
  libssl-dev
)
if [ "${1:-}" != "--scan" ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev
    liblzma-dev libucl-dev lzma-dev
    libyara-dev
    libhivex-dev
    clang libclang-rt-14-dev
  )
fi
if [ -n "${TK_EXTRA_PACKAGES:-}" ]; then
  read -r -a extra <<<"$TK_EXTRA_PACKAGES"
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "missing packages (${missing[*]}): install them as root" >&2; exit 2; }
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
