// The loader's seams: from a driver object to its record, which drivers are
// still loaded, and the image a driver was loaded from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/sim/kernel_internal.h"

namespace sim::detail {

// The record of a loaded (or failed) driver by its driver object, or null.
DriverRecord* DriverRecordOf(const DRIVER_OBJECT* driverObject);
// Names of the drivers loaded (or failed) and not yet unloaded.
std::vector<std::u16string> LiveDriverNames();

// The mapped image a driver was loaded from; the driver owns it and drops it
// (unmapping it) only after an unload that left nothing behind.
class DriverImage {
public:
    virtual ~DriverImage() = default;
    // What the kernel still holds inside the image after the unload.
    virtual std::vector<std::string> Leftovers() const = 0;
    virtual uintptr_t Base() const = 0;
    virtual size_t Size() const = 0;
};

// LoadDriver for an entry routine inside a mapped image.
NTSTATUS LoadDriverWithImage(PDRIVER_INITIALIZE entry, std::u16string_view name,
                             std::unique_ptr<DriverImage> image, Driver** driver);

}  // namespace sim::detail
