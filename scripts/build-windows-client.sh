#!/usr/bin/env bash
# Cross-builds the Windows client, quorvel.exe (decode and watch), with
# MinGW-w64 for 32-bit x86 Windows, linked statically.
#
#   scripts/build-windows-client.sh [--check] [BUILD_DIR]
#
# BUILD_DIR defaults to build/windows-client. --check also verifies that the
# result is a 32-bit PE that imports system DLLs only. Exits 77 (a skip to
# CTest) when the cross compiler is not installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

check=0
if [[ "${1:-}" == "--check" ]]; then
  check=1
  shift
fi
build=${1:-$root/build/windows-client}

if ! command -v i686-w64-mingw32-g++ >/dev/null 2>&1; then
  echo "i686-w64-mingw32-g++ not found (apt-get install g++-mingw-w64-i686): Windows client not built"
  exit 77
fi

cmake -S "$root/cmake/windows-client" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)"
exe=$build/tools/quorvel.exe
echo "built $exe"

if ((check)); then
  objdump=objdump
  command -v i686-w64-mingw32-objdump >/dev/null 2>&1 && objdump=i686-w64-mingw32-objdump
  headers=$("$objdump" -p "$exe")
  if ! grep -q "file format pei-i386" <<<"$headers"; then
    echo "FAIL: $exe is not a PE for i386:"
    grep "file format" <<<"$headers" || true
    exit 1
  fi
  # DLLs every Windows has; anything else would have to ship with the client.
  system_dlls=" kernel32.dll msvcrt.dll user32.dll advapi32.dll ntdll.dll ws2_32.dll shell32.dll ole32.dll "
  status=0
  while read -r dll; do
    lower=$(tr '[:upper:]' '[:lower:]' <<<"$dll")
    if [[ "$system_dlls" != *" $lower "* ]]; then
      echo "FAIL: $exe imports $dll, which is not a system DLL"
      status=1
    else
      echo "imports $dll"
    fi
  done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  exit $status
fi
