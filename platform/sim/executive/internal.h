// The executive's seams: what the loader and the I/O manager ask of timers and
// DPCs, and the resets of pool, clock, timers and debug output.
#pragma once

#include <cstddef>
#include <string>

#include "platform/sim/kernel_internal.h"

namespace sim::detail {

// Whether a set timer or a queued or running DPC lies in [begin, begin+bytes)
// (a device about to be deleted); what says which.
bool TimerOrDpcLivesIn(const void* begin, size_t bytes, std::string* what);
// After an unload that left timers set: stop them, so they fire no more.
void CancelTimersOf(DriverRecord* driver);

// The guard's side of exception dispatch: the fault handler, installed once
// (by the first guard, or the first thread block of image code), and the jump
// to the innermost guard frame with the exception's code, which bugchecks
// when the thread has none.
void InstallFaultHandler();
[[noreturn]] void UnwindToGuard(NTSTATUS code);

void ResetTimers();
void ResetPool();
void ResetPoolFreeObserver();
void ResetClock();
void ResetDebugOutput();

}  // namespace sim::detail
