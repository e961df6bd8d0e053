// Requests: building one, sending it to a driver's dispatch routine, and the
// verifier's checks around IofCompleteRequest: every request completed
// exactly once, with the status its dispatch routine returns.
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/sim/io/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

// The requests now inside SendRequest, by IRP address. IofCompleteRequest gets only the IRP, and
// this map both leads it to the packet and tells a request in progress from one that is over.
struct InFlight {
    std::mutex Lock;
    std::unordered_map<const IRP*, RequestPacket*> ByIrp;
};

InFlight& Requests() {
    static InFlight* requests = new InFlight;
    return *requests;
}

// The lock covers only the lookup. The packet belongs to the sender, which keeps it until
// SendRequest returns.
RequestPacket* FindPacket(const IRP* irp) {
    InFlight& requests = Requests();
    std::lock_guard lock(requests.Lock);
    auto found = requests.ByIrp.find(irp);
    return found == requests.ByIrp.end() ? nullptr : found->second;
}

std::string Hex(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(status));
    return text;
}

std::string Describe(DeviceObjectHeader* device, UCHAR major) {
    return std::string(MajorName(major)) + " to " +
           (device->Name.empty() ? std::string("an unnamed device") : Narrow(device->Name));
}

// Stands for the requesting thread in the request.
PETHREAD ThreadToken() {
    // Only the address matters: it differs between threads that are alive at the same time.
    thread_local char token;
    return &token;
}

}  // namespace

const char* MajorName(UCHAR major) {
    switch (major) {
        case IRP_MJ_CREATE:
            return "IRP_MJ_CREATE";
        case IRP_MJ_CLOSE:
            return "IRP_MJ_CLOSE";
        case IRP_MJ_DEVICE_CONTROL:
            return "IRP_MJ_DEVICE_CONTROL";
    }
    return "IRP_MJ_OTHER";
}

// The reference keeps the device's memory while the file exists, even after the driver deletes the
// device. ClientOpen reads OpenFiles to refuse a second open of an exclusive device.
FileObjectHeader::FileObjectHeader(DeviceObjectHeader* device)
    : ObjectHeader(ObjectKind::File), Device(device) {
    AddReference(device);
    device->OpenFiles.fetch_add(1);
    body_.Type = 5;  // IO_TYPE_FILE
    body_.Size = sizeof(FileBody);
    body_.DeviceObject = device->Device();
}

// Runs in whichever thread drops the last reference. A file whose create request failed has Opened
// false and sends no close. The device reference goes last, since it may free the device the
// earlier steps use.
FileObjectHeader::~FileObjectHeader() {
    if (Opened && !Device->Deleted.load()) {
        RequestPacket packet;
        PrepareRequest(&packet, IRP_MJ_CLOSE, this);
        SendRequest(Device, &packet);
    }
    Device->OpenFiles.fetch_sub(1);
    ReleaseReference(Device);
}

// The IRP gets pointers into its own packet (status block, stack location), so the packet must not
// be moved or copied afterwards. Request parameters are left for the caller to fill in.
void PrepareRequest(RequestPacket* packet, UCHAR major, FileObjectHeader* file) {
    IRP& irp = packet->Irp;
    irp.Type = 6;  // IO_TYPE_IRP
    irp.Size = sizeof(IRP) + sizeof(IO_STACK_LOCATION);
    irp.StackCount = 1;
    irp.CurrentLocation = 1;
    irp.RequestorMode = UserMode;
    irp.UserIosb = &packet->UserIosb;
    InitializeListHead(&irp.ThreadListEntry);
    irp.Tail.Overlay.Thread = ThreadToken();
    irp.Tail.Overlay.OriginalFileObject = file->Body();
    irp.Tail.Overlay.CurrentStackLocation = &packet->Stack;
    packet->Stack.MajorFunction = major;
    packet->Stack.DeviceObject = file->Device->Device();
    packet->Stack.FileObject = file->Body();
}

// The request must be completed before the routine returns: one left pending has no completion
// counted and stops the verifier.
NTSTATUS SendRequest(DeviceObjectHeader* device, RequestPacket* packet) {
    DEVICE_OBJECT* target = device->Device();
    const UCHAR major = packet->Stack.MajorFunction;
    PDRIVER_DISPATCH routine = target->DriverObject->MajorFunction[major];
    {
        InFlight& requests = Requests();
        std::lock_guard lock(requests.Lock);
        requests.ByIrp.emplace(&packet->Irp, packet);
    }
    NTSTATUS returned;
    // The default routine is the kernel's own, so it runs without a DriverCall. An empty table
    // entry is treated the same way.
    if (routine == nullptr || routine == InvalidDeviceRequest) {
        returned = InvalidDeviceRequest(target, &packet->Irp);
    } else {
        DriverCall call(device->Driver, MajorName(major));
        returned = routine(target, &packet->Irp);
    }
    {
        InFlight& requests = Requests();
        std::lock_guard lock(requests.Lock);
        // Once erased, a late completion finds no packet and is reported, instead of writing to
        // one that may be gone.
        requests.ByIrp.erase(&packet->Irp);
    }
    if (packet->Completions.load() == 0) {
        VerifierStop("request not completed", Describe(device, major) + " returned " +
                                                  Hex(returned) + " without completing it");
    }
    // For example, a routine that completes with STATUS_SUCCESS (0x00000000) but returns
    // STATUS_INVALID_DEVICE_REQUEST (0xc0000010) stops here.
    if (returned != packet->CompletedStatus) {
        VerifierStop("request returned another status than it was completed with",
                     Describe(device, major) + " completed with " + Hex(packet->CompletedStatus) +
                         ", returned " + Hex(returned));
    }
    return returned;
}

NTSTATUS NTAPI InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    // The status must be set before completing, because IofCompleteRequest records it at that
    // moment for comparison with the return value.
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace sim::detail

VOID FASTCALL IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    using namespace sim::detail;
    UNREFERENCED_PARAMETER(PriorityBoost);
    RequireDocumentedIrql("IofCompleteRequest");
    RequestPacket* packet = FindPacket(Irp);
    if (packet == nullptr) {
        sim::VerifierStop("completing a request that is not in progress",
                          "IofCompleteRequest: completed already, or never sent");
    }
    // fetch_add returns the count before this call: 0 for the first completion, 1 for a second one
    // made while the dispatch routine is still running.
    if (packet->Completions.fetch_add(1) != 0) {
        sim::VerifierStop(
            "request completed twice",
            std::string(MajorName(packet->Stack.MajorFunction)) + " (IofCompleteRequest)");
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        sim::VerifierStop("request completed with STATUS_PENDING", "IofCompleteRequest");
    }
    packet->CompletedStatus = Irp->IoStatus.Status;
}
