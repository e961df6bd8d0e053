// The configuration manager's seams: the call of the registered callbacks,
// what the unload check asks of the registrations, and reset. Its own parts
// share registry/store.h.
#pragma once

#include <vector>

#include "platform/sim/kernel_internal.h"

namespace sim::detail {

// Calls every registered registry callback, in registration order, in the
// calling thread; returns the first failure status or success. Unregistering
// waits for calls in progress.
NTSTATUS CallRegistryCallbacks(LONG notifyClass, PVOID argument);

std::vector<LONGLONG> RegistryCallbackCookiesOf(DriverRecord* driver);
void UnregisterRegistryCallbacksOf(DriverRecord* driver);

void ResetRegistryCallbacks();
void ResetRegistry();

}  // namespace sim::detail
