// What every part of the user-mode kernel shares: the record of a driver that
// resources are counted against, and the driver the calling thread executes.
// Each manager's own seams are in its folder's internal.h. Not for drivers,
// tests or tools: they use sim.h, testing.h, registry/registry.h and
// processes/processes.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/sim/executive/countlanes.h"
#include "platform/sim/sim.h"

namespace sim::detail {

// One loaded (or failed) driver. Every resource a driver takes is counted
// here, against the driver the calling thread was executing when it took it.
struct DriverRecord {
    std::u16string Name;
    DRIVER_OBJECT Object{};
    bool Loaded = false;
    // Changed by every allocation and free: laned, not one shared word.
    LanedCount PoolBlocks;
    LanedCount PoolBytes;
    std::atomic<int64_t> Handles{0};
    std::atomic<int64_t> References{0};
    std::atomic<int64_t> RegistryCallbacks{0};
    std::atomic<int64_t> NotifyRoutines{0};
    std::atomic<int64_t> SetTimers{0};
    std::atomic<int64_t> QueuedDpcs{0};
};

// The driver the calling thread is executing, or null in kernel or client code.
DriverRecord* CurrentDriver();

// MmGetSystemRoutineAddress's hidden routines are all visible again.
void ResetHiddenRoutines();
void ReplaceSystemRoutine(std::u16string_view name, void* routine);

}  // namespace sim::detail
