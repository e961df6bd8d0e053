// The driver loader: a driver object for the entry routine, the unload
// routine at the end, and the check that the driver left nothing behind.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "platform/sim/executive/callbackchain.h"
#include "platform/sim/executive/internal.h"
#include "platform/sim/io/internal.h"
#include "platform/sim/loader/internal.h"
#include "platform/sim/processes/internal.h"
#include "platform/sim/registry/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim {

// Holds pointers into itself: the counted strings point at its text and Extension at its driver
// object. It must therefore stay at one address and not be copied or moved.
struct Driver {
    detail::DriverRecord Record;
    std::u16string DriverName;    // "\Driver\<name>"
    std::u16string RegistryPath;  // the service key
    UNICODE_STRING RegistryPathString{};
    UNICODE_STRING HardwareDatabase{};
    // Stands in for the driver extension; its first word points back.
    PVOID Extension[8]{};
    // Null for a compiled-in driver.
    std::unique_ptr<detail::DriverImage> Image;
};

}  // namespace sim

namespace sim::detail {
namespace {

// Lock guards both lists. A driver is in Live from just before its entry routine runs until the
// end of UnloadDriver.
struct Drivers {
    std::mutex Lock;
    std::vector<Driver*> Live;
    // Records an unload left something behind in: pool blocks and DPC state
    // still name them, so they are never freed.
    std::vector<Driver*> Kept;
};

// Never deleted, so the lists outlast static destruction.
Drivers& Loaded() {
    static Drivers* drivers = new Drivers;
    return *drivers;
}

// The result points into text, which must outlive it and not change. Lengths are in bytes, and
// only MaximumLength counts the terminator: "\Driver\ab" has 10 characters, giving 20 and 22.
UNICODE_STRING CountedString(std::u16string& text) {
    UNICODE_STRING string;
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = static_cast<USHORT>(string.Length + sizeof(WCHAR));
    string.Buffer = text.data();
    return string;
}

std::string Hex(ULONG_PTR value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string NameOrUnnamed(std::u16string_view name) {
    return name.empty() ? std::string("(unnamed)") : Narrow(name);
}

// Only reports; Reclaim does the cleaning up. Each entry is a line for the caller to show, and an
// empty list means that the record holds nothing more.
std::vector<std::string> Leftovers(Driver* driver) {
    DriverRecord& record = driver->Record;
    std::vector<std::string> left;
    if (record.PoolBlocks.load() != 0 || record.PoolBytes.load() != 0) {
        left.push_back("pool: " + std::to_string(record.PoolBlocks.load()) + " blocks, " +
                       std::to_string(record.PoolBytes.load()) + " bytes");
    }
    for (DEVICE_OBJECT* device = record.Object.DeviceObject; device != nullptr;
         device = device->NextDevice) {
        DeviceObjectHeader* header = DeviceOf(device);
        left.push_back("device " + NameOrUnnamed(header ? std::u16string_view(header->Name)
                                                        : std::u16string_view()));
    }
    for (const NamedObject& named : PermanentNamesCreatedBy(&record)) {
        left.push_back(named.Kind == ObjectKind::SymbolicLink
                           ? "symbolic link " + Narrow(named.Name)
                           : "named object " + Narrow(named.Name) + " (" + KindName(named.Kind) +
                                 ")");
    }
    for (LONGLONG cookie : RegistryCallbackCookiesOf(&record)) {
        left.push_back("registry callback (cookie " + Hex(static_cast<ULONG_PTR>(cookie)) + ")");
    }
    // Only their number is known, so each remaining routine gives the same line.
    for (size_t i = NotifyRoutinesOf(&record); i > 0; --i) {
        left.push_back("process notify routine");
    }
    if (record.SetTimers.load() != 0) {
        left.push_back("set timers: " + std::to_string(record.SetTimers.load()));
    }
    if (record.QueuedDpcs.load() != 0) {
        left.push_back("queued DPCs: " + std::to_string(record.QueuedDpcs.load()));
    }
    for (const HandleInfo& handle : HandlesOwnedBy(&record)) {
        const std::string where =
            handle.Kernel ? "kernel handle "
                          : "handle in process " + std::to_string(handle.ProcessId) + " ";
        left.push_back(where + Hex(reinterpret_cast<ULONG_PTR>(handle.Handle)) + " (" +
                       KindName(handle.Kind) + " " + NameOrUnnamed(handle.Name) + ")");
    }
    if (record.References.load() != 0) {
        left.push_back("object references not released: " +
                       std::to_string(record.References.load()));
    }
    return left;
}

// Takes back what the driver left, so that the kernel goes on as if it had
// cleaned up: no routine of it is called again, no name of it stays taken.
void Reclaim(Driver* driver) {
    // The order matters: callbacks, notify routines and timers go first, so that they cannot queue
    // new DPCs once the wait is over. Handles, devices and names follow when the driver's routines
    // have finished.
    DriverRecord* record = &driver->Record;
    UnregisterRegistryCallbacksOf(record);
    RemoveNotifyRoutinesOf(record);
    CancelTimersOf(record);
    WaitForDpcs();
    CloseHandlesOwnedBy(record);
    DRIVER_OBJECT& object = record->Object;
    // Works on the head of the list and counts on a successful delete to unlink it. If the delete
    // is refused, the head is stepped over here, so the loop still ends.
    while (DEVICE_OBJECT* device = object.DeviceObject) {
        if (!DeleteLeftoverDevice(device)) object.DeviceObject = device->NextDevice;
    }
    for (const NamedObject& named : PermanentNamesCreatedBy(record)) RemoveName(named.Name);
}

}  // namespace

// Compares addresses without reading through driverObject, so null or an unknown pointer simply
// gives null. The record outlives the lock but not a clean UnloadDriver.
DriverRecord* DriverRecordOf(const DRIVER_OBJECT* driverObject) {
    Drivers& drivers = Loaded();
    std::lock_guard lock(drivers.Lock);
    for (Driver* driver : drivers.Live) {
        if (&driver->Record.Object == driverObject) return &driver->Record;
    }
    return nullptr;
}

// Returns copies, so the names stay valid when a driver is unloaded afterwards.
std::vector<std::u16string> LiveDriverNames() {
    Drivers& drivers = Loaded();
    std::lock_guard lock(drivers.Lock);
    std::vector<std::u16string> names;
    for (Driver* driver : drivers.Live) names.push_back(driver->Record.Name);
    return names;
}

}  // namespace sim::detail

namespace sim {

using namespace detail;

// The null image marks a compiled-in driver: DriverStart and DriverSize are not set, and the
// unload has no image to check.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name, Driver** driver) {
    RequirePassiveCaller("LoadDriver");
    return LoadDriverWithImage(entry, name, nullptr, driver);
}

// Fills in the driver object, lists the driver as live, then runs its entry routine. *driver is
// set even when the entry fails, because it may have left resources behind; only UnloadDriver
// checks for them and takes the driver off the live list.
NTSTATUS detail::LoadDriverWithImage(PDRIVER_INITIALIZE entry, std::u16string_view name,
                                     std::unique_ptr<DriverImage> image, Driver** driver) {
    auto* loaded = new Driver;
    loaded->Image = std::move(image);
    loaded->Record.Name = name;
    loaded->DriverName = u"\\Driver\\" + std::u16string(name);
    loaded->RegistryPath =
        u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(name);
    // Shared by all drivers and never changed, so each HardwareDatabase string can point at it.
    static std::u16string hardware = u"\\REGISTRY\\MACHINE\\HARDWARE\\DESCRIPTION\\SYSTEM";
    loaded->RegistryPathString = CountedString(loaded->RegistryPath);
    loaded->HardwareDatabase = CountedString(hardware);
    loaded->Extension[0] = &loaded->Record.Object;

    DRIVER_OBJECT& object = loaded->Record.Object;
    object.Type = 4;  // IO_TYPE_DRIVER
    object.Size = sizeof(DRIVER_OBJECT);
    object.DriverName = CountedString(loaded->DriverName);
    object.HardwareDatabase = &loaded->HardwareDatabase;
    object.DriverExtension = loaded->Extension;
    object.DriverInit = entry;
    if (loaded->Image != nullptr) {
        object.DriverStart = reinterpret_cast<PVOID>(loaded->Image->Base());
        object.DriverSize = static_cast<ULONG>(loaded->Image->Size());
    }
    // Gives every request type a handler before DriverEntry replaces the ones it supports.
    std::fill(std::begin(object.MajorFunction), std::end(object.MajorFunction),
              &InvalidDeviceRequest);
    {
        // Listed before the entry routine runs, so that DriverRecordOf finds the record during
        // DriverEntry. The block releases the lock first: the mutex is not recursive, and a lookup
        // from the entry routine would take it again.
        Drivers& drivers = Loaded();
        std::lock_guard lock(drivers.Lock);
        drivers.Live.push_back(loaded);
    }

    NTSTATUS status;
    {
        // The scope limits the call record to the entry routine; the steps after it run outside
        // the driver.
        DriverCall call(&loaded->Record, "DriverEntry");
        status = entry(&object, &loaded->RegistryPathString);
    }
    if (NT_SUCCESS(status)) {
        // Set only on success. UnloadDriver reads it, so a driver whose entry failed does not get
        // its unload routine called.
        loaded->Record.Loaded = true;
        FinishDeviceInitialization(&object);
    }
    *driver = loaded;
    return status;
}

PDRIVER_OBJECT DriverObjectOf(Driver* driver) { return &driver->Record.Object; }

// Returns what the driver left behind. After an empty result for a non-null driver, the pointer is
// dangling and must not be used again.
std::vector<std::string> UnloadDriver(Driver* driver) {
    RequirePassiveCaller("UnloadDriver");
    if (driver == nullptr) return {};
    DriverRecord& record = driver->Record;
    if (record.Loaded && record.Object.DriverUnload != nullptr) {
        DriverCall call(&record, "DriverUnload");
        record.Object.DriverUnload(&record.Object);
    }
    record.Loaded = false;
    // DPCs still queued may finish first, so that they are not reported as left behind.
    WaitForDpcs();
    std::vector<std::string> left = Leftovers(driver);
    // Asked before Reclaim, which cancels the driver's timers and would hide what still lay in the
    // image.
    if (driver->Image != nullptr) {
        for (std::string& more : driver->Image->Leftovers()) left.push_back(std::move(more));
    }
    if (!left.empty()) Reclaim(driver);
    // Objects that outlive the driver (an event a client still holds, a
    // deleted device a client still has open) must not name the record.
    ForgetCreator(&record);

    Drivers& drivers = Loaded();
    std::lock_guard lock(drivers.Lock);
    drivers.Live.erase(std::remove(drivers.Live.begin(), drivers.Live.end(), driver),
                       drivers.Live.end());
    // Deleting the driver also drops its image and unmaps it. With anything left, both stay in
    // memory, so pointers into them remain valid, although Reclaim has already run.
    if (left.empty()) {
        delete driver;
    } else {
        drivers.Kept.push_back(driver);
    }
    return left;
}

}  // namespace sim
