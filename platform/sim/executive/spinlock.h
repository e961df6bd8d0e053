// Spin locks that really exclude other threads, queued: the lock word points
// at the last thread in line. Each thread knows the locks it holds, so that
// a recursive acquisition and a release by another thread are caught.
#pragma once

#include "platform/sim/executive/threadstate.h"

namespace sim::detail {

// A hint to the processor that this is a spin-wait loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Take and give back the lock word itself, without IRQL or accounting: the
// building block of KfAcquireSpinLock and the interlocked list routines.
void LockWord(PKSPIN_LOCK lock, const char* routine);
void UnlockWord(PKSPIN_LOCK lock, const char* routine);

}  // namespace sim::detail
