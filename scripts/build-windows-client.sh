#!/usr/bin/env bash
# Cross-builds the Windows client, quorvel.exe (decode, report and watch), with
# MinGW-w64 for 32-bit x86 Windows, linked statically.
#
#   scripts/build-windows-client.sh [--check] [BUILD_DIR]
#
# BUILD_DIR defaults to build/windows-client. --check also verifies that the
# result is a 32-bit PE that imports system DLLs only; where Wine is
# installed and QUORVEL_HOST_BINARY names the host's quorvel, it also runs
# the .exe: its decode and its report of a capture of `quorvel run` must
# equal the host's, and watch without the drivers must fail saying so. Exits 77 (a skip to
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
  ((status == 0)) || exit $status

  host=${QUORVEL_HOST_BINARY:-}
  if [[ -x "$host" ]] && command -v wine >/dev/null 2>&1; then
    work=$build/wine-check
    rm -rf "$work"
    mkdir -p "$work"
    export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all
    "$host" run --format jsonl --raw-out "$work/run.raw" >/dev/null 2>&1
    for format in jsonl csv table; do
      "$host" decode "$work/run.raw" --format "$format" >"$work/host.$format" 2>/dev/null
      wine "$exe" decode "$work/run.raw" --format "$format" >"$work/wine.$format" 2>/dev/null
      if ! cmp -s "$work/host.$format" "$work/wine.$format"; then
        echo "FAIL: the Windows client decodes the capture differently ($format):"
        diff "$work/host.$format" "$work/wine.$format" | head -5
        exit 1
      fi
      echo "decode under Wine matches the host ($format)"
    done
    # The report names its capture as given: run both from the same folder.
    (cd "$work" && "$host" report run.raw -o host.html 2>/dev/null &&
      wine "$exe" report run.raw -o wine.html 2>/dev/null)
    if ! cmp -s "$work/host.html" "$work/wine.html"; then
      echo "FAIL: the Windows client's report of the capture differs from the host's"
      exit 1
    fi
    echo "report under Wine matches the host"
    # expect_refusal NAME STATUS TEXT ARGS...: the .exe run with ARGS must
    # exit STATUS and say TEXT on stderr.
    expect_refusal() {
      local name=$1 want=$2 text=$3 status
      shift 3
      set +e
      wine "$exe" "$@" >/dev/null 2>"$work/$name.err"
      status=$?
      set -e
      if ((status != want)) || ! grep -q "$text" "$work/$name.err"; then
        echo "FAIL: $name under Wine exited $status:"
        cat "$work/$name.err"
        exit 1
      fi
      echo "$name under Wine: $(tr -d '\r' <"$work/$name.err")"
    }
    expect_refusal watch 1 "is the driver loaded?" watch --seconds 1
    # Without a linear-time matcher a path filter by regular expression is
    # refused, never run by backtracking.
    expect_refusal path-regex 2 "need RE2" decode "$work/run.raw" --path-regex '.*'
  fi
fi
