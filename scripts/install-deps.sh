#!/usr/bin/env bash
# Installs, with apt-get, every Debian package the build and the tests need
# that this machine does not have yet. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake git python3 ninja-build
  googletest libgtest-dev libbenchmark-dev
  g++-multilib
  clang-14 lld-14 llvm-14 clang-format-14
  g++-mingw-w64-i686 python3-pefile
  libcli11-dev nlohmann-json3-dev libevtx-dev libevtx-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

# Wine's user-mode kernel, for the load test of the 32-bit kernel images: the
# 32-bit Wine needs Debian's i386 architecture, and its lists.
wine_packages=(wine wine32:i386)
wine_missing=()
for p in "${wine_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    wine_missing+=("$p")
  fi
done

if ((${#wine_missing[@]})); then
  echo "installing: ${wine_missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${wine_missing[@]}"
fi
