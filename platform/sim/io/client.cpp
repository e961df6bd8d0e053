// The client side of the I/O manager: open a device by name with a token,
// send device-control requests on the handle, close it. Each request runs in
// the calling thread, as a system call would.
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/sim/io/internal.h"
#include "platform/sim/io/usermemory.h"
#include "platform/sim/objects/security.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

// A counted reference that goes with the scope.
class HeldObject {
public:
    explicit HeldObject(ObjectHeader* object) : object_(object) {}
    ~HeldObject() {
        if (object_ != nullptr) DereferenceObject(object_);
    }
    HeldObject(const HeldObject&) = delete;
    HeldObject& operator=(const HeldObject&) = delete;

private:
    ObjectHeader* object_;
};

bool Readable(UserPage page) { return page == UserPage::ReadOnly || page == UserPage::ReadWrite; }

// A buffered request copies the client's buffers; in user memory they must
// be accessible as the real I/O manager's probe would demand.
bool UserBufferOk(const void* buffer, ULONG length, bool write) {
    if (length == 0 || !IsUserRange(buffer, length)) return true;
    const auto start = reinterpret_cast<uintptr_t>(buffer);
    for (uintptr_t page = start & ~(kPageSize - 1); page < start + length; page += kPageSize) {
        const UserPage state = UserPageAt(reinterpret_cast<const void*>(page));
        if (write ? state != UserPage::ReadWrite : !Readable(state)) return false;
    }
    return true;
}

bool AccessAllowsCode(ACCESS_MASK granted, ULONG controlCode) {
    const ULONG required = ACCESS_FROM_CTL_CODE(controlCode);
    if ((required & FILE_READ_ACCESS) && !(granted & FILE_READ_DATA)) return false;
    if ((required & FILE_WRITE_ACCESS) && !(granted & FILE_WRITE_DATA)) return false;
    return true;
}

NTSTATUS DeviceControl(FileObjectHeader* file, ACCESS_MASK granted, ULONG controlCode, void* input,
                       ULONG inputLength, void* output, ULONG outputLength,
                       ULONG_PTR* information) {
    if (!AccessAllowsCode(granted, controlCode)) return STATUS_ACCESS_DENIED;
    DeviceObjectHeader* device = file->Device;
    if (device->Deleted.load()) return STATUS_DELETE_PENDING;

    RequestPacket packet;
    PrepareRequest(&packet, IRP_MJ_DEVICE_CONTROL, file);
    auto& parameters = packet.Stack.Parameters.DeviceIoControl;
    parameters.OutputBufferLength = outputLength;
    parameters.InputBufferLength = inputLength;
    parameters.IoControlCode = controlCode;
    std::vector<uint8_t> system;
    const ULONG method = METHOD_FROM_CTL_CODE(controlCode);
    if (method == METHOD_NEITHER) {
        parameters.Type3InputBuffer = input;
        packet.Irp.UserBuffer = output;
    } else if (method == METHOD_BUFFERED) {
        if (!UserBufferOk(input, inputLength, false) || !UserBufferOk(output, outputLength, true)) {
            return STATUS_ACCESS_VIOLATION;
        }
        system.resize(std::max(inputLength, outputLength));
        if (inputLength != 0) std::memcpy(system.data(), input, inputLength);
        packet.Irp.AssociatedIrp.SystemBuffer = system.empty() ? nullptr : system.data();
        packet.Irp.UserBuffer = output;
    } else {
        // Direct transfers need memory descriptor lists, which no driver of
        // this system uses.
        return STATUS_NOT_IMPLEMENTED;
    }

    const NTSTATUS status = SendRequest(device, &packet);
    const ULONG_PTR transferred = packet.Irp.IoStatus.Information;
    // Success and warnings copy the driver's bytes back; errors do not.
    const bool error = (static_cast<ULONG>(status) >> 30) == 3;
    if (method == METHOD_BUFFERED && !error && output != nullptr) {
        std::memcpy(output, system.data(), std::min<ULONG_PTR>(transferred, outputLength));
    }
    *information = transferred;
    return status;
}

}  // namespace
}  // namespace sim::detail

namespace sim {

using namespace detail;

NTSTATUS ClientOpen(std::u16string_view path, ACCESS_MASK desiredAccess, Token token,
                    HANDLE* handle) {
    RequirePassiveCaller("ClientOpen");
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    *handle = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    DeviceObjectHeader* device = ResolveDevice(path, &status);
    if (device == nullptr) return status;

    ACCESS_MASK granted = 0;
    if (device->Deleted.load()) {
        status = STATUS_DELETE_PENDING;
    } else if (device->Device()->Flags & kDoDeviceInitializing) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (!AccessCheck(device, token, MapGenericAccess(ObjectKind::File, desiredAccess),
                            &granted)) {
        status = STATUS_ACCESS_DENIED;
    } else if ((device->Device()->Flags & kDoExclusive) && device->OpenFiles.load() != 0) {
        status = STATUS_ACCESS_DENIED;
    }
    if (!NT_SUCCESS(status)) {
        ReleaseReference(device);
        return status;
    }

    auto* file = new FileObjectHeader(device);
    ReleaseReference(device);  // the file holds it now
    RegisterObject(file);
    RequestPacket packet;
    PrepareRequest(&packet, IRP_MJ_CREATE, file);
    status = SendRequest(file->Device, &packet);
    if (NT_SUCCESS(status)) {
        file->Opened = true;
        *handle = CreateHandle(file, granted, HandleTable::Client);
    }
    ReleaseReference(file);  // the handle holds it, if there is one
    return status;
}

NTSTATUS ClientDeviceIoControl(HANDLE handle, ULONG controlCode, void* input, ULONG inputLength,
                               void* output, ULONG outputLength, ULONG_PTR* information) {
    RequirePassiveCaller("ClientDeviceIoControl");
    ULONG_PTR ignored = 0;
    if (information == nullptr) information = &ignored;
    *information = 0;
    if (IsKernelHandle(handle)) return STATUS_INVALID_HANDLE;
    ACCESS_MASK granted = 0;
    ObjectHeader* object = ReferenceHandle(handle, &granted);
    if (object == nullptr) return STATUS_INVALID_HANDLE;
    HeldObject hold(object);
    if (object->Kind != ObjectKind::File) return STATUS_OBJECT_TYPE_MISMATCH;
    return DeviceControl(static_cast<FileObjectHeader*>(object), granted, controlCode, input,
                         inputLength, output, outputLength, information);
}

// The driver's close request goes with the file object's last reference,
// which is normally this handle's.
NTSTATUS ClientClose(HANDLE handle) {
    RequirePassiveCaller("ClientClose");
    if (IsKernelHandle(handle)) return STATUS_INVALID_HANDLE;
    return CloseHandle(handle);
}

}  // namespace sim
