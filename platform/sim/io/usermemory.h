// The simulated user address space, as the probe and the address check see it.
#pragma once

#include "platform/sim/kernel_internal.h"

namespace sim::detail {

enum class UserPage : uint8_t { Free, NoAccess, ReadOnly, ReadWrite };

// The state of the user page holding address; Free for any address outside
// the user range.
UserPage UserPageAt(const void* address);
// Frees every block (ResetKernel).
void ResetUserMemory();

}  // namespace sim::detail
