// Per-thread state of the user-mode kernel: IRQL, spin locks held, the driver
// being executed, the process attached to, and the guard frames.
#pragma once

#include "platform/sim/kernel_internal.h"

namespace sim::detail {

struct ThreadState {
    KIRQL Irql = PASSIVE_LEVEL;
    unsigned SpinLocksHeld = 0;
    // The spin locks held when the kernel last entered a driver on this
    // thread: an image frame's handler may not run holding more.
    unsigned DriverEntrySpinLocks = 0;
    DriverRecord* Driver = nullptr;
    ULONG ProcessId = 4;
    GUARD_FRAME* GuardTop = nullptr;
    bool IsDpcThread = false;
    bool InClockHook = false;
};

ThreadState& CurrentThread();

}  // namespace sim::detail
