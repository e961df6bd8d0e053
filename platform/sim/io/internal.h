// The I/O manager's objects (devices, open files) and the
// request path from a client to a driver's dispatch routine.
#pragma once

#include <string>
#include <string_view>

#include "platform/sim/objects/internal.h"

namespace sim::detail {

// Device object flags.
constexpr ULONG kDoExclusive = 0x00000008;
constexpr ULONG kDoDeviceHasName = 0x00000040;
constexpr ULONG kDoDeviceInitializing = 0x00000080;

// A device: the DEVICE_OBJECT with its extension right behind it in one
// zero-filled block, as the real I/O manager lays them out.
class DeviceObjectHeader final : public ObjectHeader {
public:
    DeviceObjectHeader(DriverRecord* driver, ULONG extensionSize);
    ~DeviceObjectHeader() override;

    PVOID Body() override { return device_; }
    DEVICE_OBJECT* Device() { return device_; }
    const void* Memory() const { return memory_; }
    size_t MemoryBytes() const { return bytes_; }

    DriverRecord* const Driver;
    std::atomic<bool> Deleted{false};
    std::atomic<long> OpenFiles{0};
    // Set when the device went while a timer or DPC still lived in it: its
    // memory is then never given back.
    bool Pinned = false;

private:
    void* memory_;
    size_t bytes_;
    DEVICE_OBJECT* device_;
};

// The first fields of a file object, for whoever looks at one.
struct FileBody {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Reserved[6];
};

// One open of a device. When its last reference goes, the driver gets the
// close request, unless the device has been deleted by then.
class FileObjectHeader final : public ObjectHeader {
public:
    explicit FileObjectHeader(DeviceObjectHeader* device);
    ~FileObjectHeader() override;
    PVOID Body() override { return &body_; }

    DeviceObjectHeader* const Device;  // referenced
    bool Opened = false;               // the driver accepted the create request

private:
    FileBody body_{};
};

// The device object of a live device, or null.
DeviceObjectHeader* DeviceOf(const void* body);
// Follows links from a name to a device; the device comes referenced
// (uncounted), or null with the status of the failed lookup.
DeviceObjectHeader* ResolveDevice(std::u16string_view path, NTSTATUS* status);
// Deletes a device a driver left behind at unload; false when it is no live
// device. A device that a timer or DPC still lives in keeps its memory.
bool DeleteLeftoverDevice(DEVICE_OBJECT* device);
// The entry routine has returned: its devices may be opened now.
void FinishDeviceInitialization(DRIVER_OBJECT* driverObject);

// What the I/O manager fills a driver's dispatch table with: completes every
// request with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// One request with its single stack location.
struct RequestPacket {
    IRP Irp{};
    IO_STACK_LOCATION Stack{};
    IO_STATUS_BLOCK UserIosb{};
    std::atomic<int> Completions{0};
    NTSTATUS CompletedStatus = 0;
};
void PrepareRequest(RequestPacket* packet, UCHAR major, FileObjectHeader* file);
// Sends the request to the device's driver in the calling thread, and checks
// that it was completed exactly once with the status the routine returned.
NTSTATUS SendRequest(DeviceObjectHeader* device, RequestPacket* packet);
const char* MajorName(UCHAR major);

}  // namespace sim::detail
