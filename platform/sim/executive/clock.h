// The kernel's two clocks: system time (settable, what KeQuerySystemTime
// reports) and interrupt time (monotonic, what timers run on).
#pragma once

#include "platform/sim/kernel_internal.h"

namespace sim::detail {

LONGLONG InterruptTimeNow();
// Virtual mode only: move both clocks forward by ticks.
void MoveVirtualClocks(LONGLONG ticks);

}  // namespace sim::detail
