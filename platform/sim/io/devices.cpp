// Device objects: IoCreateDevice and IoDeleteDevice, and the device list
// that each driver object heads.
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "platform/sim/executive/internal.h"
#include "platform/sim/io/internal.h"
#include "platform/sim/loader/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

// The extension starts at the next 16-byte boundary behind the object.
constexpr size_t kDeviceHeadBytes = (sizeof(DEVICE_OBJECT) + 15) & ~size_t{15};

// Guards every driver object's list of devices.
std::mutex& DeviceListLock() {
    // Allocated once and never freed, so the lock still exists for code that runs during static
    // destruction.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::string Label(const DeviceObjectHeader* device) {
    return device->Name.empty() ? std::string("an unnamed device") : Narrow(device->Name);
}

// Walks pointers to links rather than devices, so the head (the driver object's DeviceObject
// field) and a later entry are removed by the same assignment. A device that is not in the list
// leaves it unchanged.
void Unlink(DEVICE_OBJECT* device) {
    std::lock_guard lock(DeviceListLock());
    for (DEVICE_OBJECT** link = &device->DriverObject->DeviceObject; *link != nullptr;
         link = &(*link)->NextDevice) {
        if (*link == device) {
            *link = device->NextDevice;
            device->NextDevice = nullptr;
            return;
        }
    }
}

// Unlinks and unnames the device and drops its creation reference: the
// memory goes when the last open file lets go of it.
void RemoveDevice(DeviceObjectHeader* device) {
    // Marking and checking are one atomic step, so of two deletions only the first sees false. The
    // mark comes before the rest because clients test it: from here on opens and control requests
    // get STATUS_DELETE_PENDING, and closing files send the driver nothing, though those files
    // still keep the memory.
    if (device->Deleted.exchange(true)) VerifierStop("device deleted twice", Label(device));
    Unlink(device->Device());
    if (!device->Name.empty()) RemoveNameIf(device->Name, device);
    ReleaseReference(device);
}

}  // namespace

// The nothrow allocation leaves Memory() null on failure, and the creator must check that before
// using Device(). device_ is initialized from memory_, so memory_ has to stay declared before it.
DeviceObjectHeader::DeviceObjectHeader(DriverRecord* driver, ULONG extensionSize)
    : ObjectHeader(ObjectKind::Device),
      Driver(driver),
      memory_(
          ::operator new (kDeviceHeadBytes + extensionSize, std::align_val_t{16}, std::nothrow)),
      bytes_(kDeviceHeadBytes + extensionSize),
      device_(static_cast<DEVICE_OBJECT*>(memory_)) {
    if (memory_ != nullptr) std::memset(memory_, 0, bytes_);
}

// The block is null only when the constructor could not allocate it. For a pinned device the
// header goes but the block stays.
DeviceObjectHeader::~DeviceObjectHeader() {
    if (memory_ == nullptr) return;
    if (Pinned) {
        // Kept where a leak checker still sees it: a timer lives in it.
        static std::vector<void*>* pinned = new std::vector<void*>;
        // The device list lock also guards the pinned list. It is not recursive, so the last
        // reference to a pinned device must not be dropped while holding it; Unlink has let go of
        // it by the time RemoveDevice releases the reference.
        std::lock_guard lock(DeviceListLock());
        pinned->push_back(memory_);
        return;
    }
    ::operator delete (memory_, std::align_val_t{16});
}

// The kind check is what makes the downcast valid. A deleted device that open files keep alive is
// still found here, so RemoveDevice needs its own check for a second deletion.
DeviceObjectHeader* DeviceOf(const void* body) {
    ObjectHeader* object = LookupObject(body);
    if (object == nullptr || object->Kind != ObjectKind::Device) return nullptr;
    return static_cast<DeviceObjectHeader*>(object);
}

DeviceObjectHeader* ResolveDevice(std::u16string_view path, NTSTATUS* status) {
    ObjectHeader* object = ResolveLinks(path, status);
    // A null result takes this return too: the cast keeps it null and the status stays the one
    // ResolveLinks set.
    if (object == nullptr || object->Kind == ObjectKind::Device) {
        return static_cast<DeviceObjectHeader*>(object);
    }
    // The caller gets null and could not drop this reference itself.
    ReleaseReference(object);
    *status = STATUS_OBJECT_TYPE_MISMATCH;
    return nullptr;
}

bool DeleteLeftoverDevice(DEVICE_OBJECT* device) {
    DeviceObjectHeader* header = DeviceOf(device);
    if (header == nullptr) return false;
    // Must be set before RemoveDevice, which may drop the last reference and run the destructor
    // that reads it.
    if (TimerOrDpcLivesIn(header->Memory(), header->MemoryBytes(), nullptr)) header->Pinned = true;
    RemoveDevice(header);
    return true;
}

// Until the flag is cleared, ClientOpen answers STATUS_NO_SUCH_DEVICE for these devices.
void FinishDeviceInitialization(DRIVER_OBJECT* driverObject) {
    std::lock_guard lock(DeviceListLock());
    for (DEVICE_OBJECT* device = driverObject->DeviceObject; device != nullptr;
         device = device->NextDevice) {
        device->Flags &= ~kDoDeviceInitializing;
    }
}

}  // namespace sim::detail

using namespace sim::detail;

// The fault check and name parsing come before the allocation, so those exits have nothing to
// undo. The device joins the driver's list only after its name is in, so a failed insertion needs
// no unlinking.
NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                              PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                              ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PDEVICE_OBJECT* DeviceObject) {
    RequireDocumentedIrql("IoCreateDevice");
    DriverRecord* driver = DriverRecordOf(DriverObject);
    if (driver == nullptr) {
        sim::VerifierStop("IoCreateDevice", "not the driver object of a loaded driver");
    }
    *DeviceObject = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (RoutineFault("IoCreateDevice", &status)) return status;
    const std::u16string_view name = ViewOf(DeviceName);
    if (!name.empty()) {
        ParsedName parsed;
        status = ParseName(name, &parsed);
        if (!NT_SUCCESS(status)) return status;
    }

    auto* header = new DeviceObjectHeader(driver, DeviceExtensionSize);
    // The header is not registered yet, so it is deleted directly instead of through its reference
    // count.
    if (header->Memory() == nullptr) {
        delete header;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    header->Creator = driver;
    DEVICE_OBJECT* device = header->Device();
    device->Type = 3;  // IO_TYPE_DEVICE
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // The I/O manager clears the initializing flag when the entry routine
    // that created the device returns.
    device->Flags = kDoDeviceInitializing | (Exclusive ? kDoExclusive : 0);
    device->Characteristics = DeviceCharacteristics;
    // The offset is the rounded size, not sizeof(DEVICE_OBJECT): an object of 328 bytes would give
    // (328 + 15) & ~15 = 336, leaving 8 bytes of padding. Without an extension the pointer stays
    // null.
    device->DeviceExtension =
        DeviceExtensionSize == 0 ? nullptr : reinterpret_cast<char*>(device) + kDeviceHeadBytes;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    device->AlignmentRequirement = 0;  // FILE_BYTE_ALIGNMENT
    InitializeListHead(&device->Queue.ListEntry);

    // From here the reference count owns the header, so the failure path below releases it and
    // must not delete it.
    RegisterObject(header);
    if (!name.empty()) {
        status = InsertName(name, header);
        if (!NT_SUCCESS(status)) {
            ReleaseReference(header);
            return status;
        }
        device->Flags |= kDoDeviceHasName;
    }
    {
        std::lock_guard lock(DeviceListLock());
        // New devices go in at the head, so the list runs from newest to oldest.
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    RequireDocumentedIrql("IoDeleteDevice");
    DeviceObjectHeader* header = DeviceOf(DeviceObject);
    if (header == nullptr) {
        sim::VerifierStop("IoDeleteDevice", "not a live device object (deleted already?)");
    }
    std::string what;
    // Checked before RemoveDevice, which may free the block at once. Unlike DeleteLeftoverDevice,
    // which pins the memory and goes on, this reports the driver's mistake.
    if (TimerOrDpcLivesIn(header->Memory(), header->MemoryBytes(), &what)) {
        sim::VerifierStop("device deleted while a timer or DPC lives in it",
                          Label(header) + ": " + what);
    }
    RemoveDevice(header);
}
