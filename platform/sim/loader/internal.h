// The loader's seams: from a driver object to its record, and which drivers
// are still loaded.
#pragma once

#include <string>
#include <vector>

#include "platform/sim/kernel_internal.h"

namespace sim::detail {

// The record of a loaded (or failed) driver by its driver object, or null.
DriverRecord* DriverRecordOf(const DRIVER_OBJECT* driverObject);
// Names of the drivers loaded (or failed) and not yet unloaded.
std::vector<std::u16string> LiveDriverNames();

}  // namespace sim::detail
