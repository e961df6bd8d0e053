#!/usr/bin/env bash
# The real-kernel test: boots ReactOS under qemu once with a disk holding the
# two shipped images, the Windows quorvel.exe and the guest workload, lets
# the guest install and start the drivers, watch them while the workload
# runs, and stop them again; then compares what the real kernel's drivers
# delivered with `quorvel run` of the same workload over the user-mode
# kernel (compare.py, docs/realkernel.md).
#
#   run-realkernel.sh WORK_DIR QUORVEL IMAGE_DIR QUORVEL_EXE QVWORKLOAD_EXE
#
# Skips (exit 77) naming what is missing: qemu-system-i386, mtools, the
# ReactOS folder (QUORVEL_REACTOS, default ../shared/reactos beside the
# clone), or one of the inputs. The unpacked ISO is cached in QVBOOT_CACHE
# (default ~/.cache/qvboot). A failure keeps WORK_DIR (serial log, capture,
# scenario) and names it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if (($# != 5)); then
  sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
work=$1 quorvel=$2 images=$3 exe=$4 workload=$5
reactos=${QUORVEL_REACTOS:-$root/../shared/reactos}

missing=()
command -v qemu-system-i386 >/dev/null 2>&1 || missing+=("qemu-system-i386 (apt-get install qemu-system-x86)")
command -v mcopy >/dev/null 2>&1 && command -v mformat >/dev/null 2>&1 ||
  missing+=("mtools (apt-get install mtools)")
command -v xz >/dev/null 2>&1 || missing+=("xz (apt-get install xz-utils)")
[[ -x $reactos/qvboot-run.sh && -x $reactos/qvboot-mkdisk.sh ]] ||
  missing+=("the ReactOS test ISO folder $reactos (set QUORVEL_REACTOS)")
for f in "$images/QuorvelRegistryMonitor.sys" "$images/QuorvelProcessMonitor.sys"; do
  [[ -f $f ]] || missing+=("the image $f (scripts/build-images.sh)")
done
[[ -f $exe ]] || missing+=("the Windows client $exe (scripts/build-windows-client.sh)")
[[ -f $workload ]] || missing+=("the guest workload $workload (needs i686-w64-mingw32-g++)")
[[ -x $quorvel ]] || missing+=("the host quorvel $quorvel")
if ((${#missing[@]})); then
  echo "real-kernel test skipped: missing ${missing[*]}"
  exit 77
fi

rm -rf "$work"
mkdir -p "$work/guest"
cp "$here/guest/run.cmd" "$images/QuorvelRegistryMonitor.sys" \
  "$images/QuorvelProcessMonitor.sys" "$exe" "$workload" "$work/guest/"
disk=$work/disk.img
"$reactos/qvboot-mkdisk.sh" "$work/guest" "$disk" 96 >"$work/mkdisk.log" 2>&1 || {
  echo "FAIL: qvboot-mkdisk.sh (see $work/mkdisk.log)"
  exit 1
}

# Without a home (a bare CI environment) the cache stays beside the work folder.
export QVBOOT_CACHE=${QVBOOT_CACHE:-${XDG_CACHE_HOME:-${HOME:-$work/..}/.cache}/qvboot}
start=$(date +%s)
"$reactos/qvboot-run.sh" "$disk" "$work/serial.log" "${QUORVEL_REALKERNEL_TIMEOUT:-900}" \
  2>"$work/qvboot.log"
guest=$?
echo "boot and guest: $(($(date +%s) - start)) s, qvboot-run.sh exit $guest"
sed 's/^/  /' "$work/qvboot.log"

mkdir -p "$work/out"
for f in console.txt workload.scenario watch.raw events.jsonl watch.err; do
  mcopy -n -i "$disk@@1M" "::/quorvel-guest/$f" "$work/out/$f" 2>/dev/null || true
done
python3 "$here/compare.py" --work "$work" --quorvel "$quorvel" --guest-exit "$guest" \
  --table "$root/docs/realkernel.md"
status=$?
if ((status == 0)); then
  # Keep what the comparison read; the disk image and the copies go.
  rm -f "$disk" && rm -rf "$work/guest"
else
  echo "kept: $work (serial.log, out/, compare/)"
fi
exit $status
