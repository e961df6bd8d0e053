// The echo driver: kernel-style code over the kernel boundary only.
#include "sim/EchoDriver.h"

ULONG EchoDriverFaults = 0;
PDEVICE_OBJECT EchoDevice = NULL;
PVOID EchoForgottenPool = NULL;

namespace {

// A SID with room for the two subauthorities of the built-in groups.
typedef struct _EchoSid {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    ULONG SubAuthority[2];
} EchoSid;

VOID MakeSid(EchoSid* Sid, UCHAR Count, ULONG First, ULONG Second) {
    const SID_IDENTIFIER_AUTHORITY NtAuthority = {SECURITY_NT_AUTHORITY};
    Sid->Revision = SID_REVISION;
    Sid->SubAuthorityCount = Count;
    Sid->IdentifierAuthority = NtAuthority;
    Sid->SubAuthority[0] = First;
    Sid->SubAuthority[1] = Second;
}

// SYSTEM and Administrators get everything, Users generic read.
NTSTATUS EchoRestrictAccess(PDEVICE_OBJECT Device) {
    EchoSid System;
    EchoSid Administrators;
    EchoSid Users;
    MakeSid(&System, 1, SECURITY_LOCAL_SYSTEM_RID, 0);
    MakeSid(&Administrators, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    MakeSid(&Users, 2, SECURITY_BUILTIN_DOMAIN_RID, 0x221);

    ULONG AclBuffer[32];
    PACL Acl = (PACL)AclBuffer;
    NTSTATUS Status = RtlCreateAcl(Acl, sizeof(AclBuffer), ACL_REVISION);
    if (NT_SUCCESS(Status))
        Status = RtlAddAccessAllowedAce(Acl, ACL_REVISION, FILE_ALL_ACCESS, &System);
    if (NT_SUCCESS(Status)) {
        Status = RtlAddAccessAllowedAce(Acl, ACL_REVISION, FILE_ALL_ACCESS, &Administrators);
    }
    if (NT_SUCCESS(Status))
        Status = RtlAddAccessAllowedAce(Acl, ACL_REVISION, GENERIC_READ, &Users);
    SECURITY_DESCRIPTOR Descriptor;
    if (NT_SUCCESS(Status))
        Status = RtlCreateSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(Status)) Status = RtlSetDaclSecurityDescriptor(&Descriptor, TRUE, Acl, FALSE);
    if (!NT_SUCCESS(Status)) return Status;

    HANDLE Handle = NULL;
    Status = ObOpenObjectByPointer(Device, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode,
                                   &Handle);
    if (!NT_SUCCESS(Status)) return Status;
    Status = ZwSetSecurityObject(Handle, DACL_SECURITY_INFORMATION, &Descriptor);
    ZwClose(Handle);
    return Status;
}

NTSTATUS NTAPI EchoRegistryCallback(PVOID Context, PVOID Argument1, PVOID Argument2) {
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    return STATUS_SUCCESS;
}

VOID NTAPI EchoProcessNotify(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create) {
    UNREFERENCED_PARAMETER(ParentId);
    UNREFERENCED_PARAMETER(ProcessId);
    UNREFERENCED_PARAMETER(Create);
}

EchoExtension* ExtensionOf(PDEVICE_OBJECT Device) {
    return (EchoExtension*)Device->DeviceExtension;
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = NT_SUCCESS(Status) ? Information : 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS NTAPI EchoCreate(PDEVICE_OBJECT Device, PIRP Irp) {
    ExtensionOf(Device)->Creates++;
    return Complete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS NTAPI EchoClose(PDEVICE_OBJECT Device, PIRP Irp) {
    ExtensionOf(Device)->Closes++;
    return Complete(Irp, STATUS_SUCCESS, 0);
}

// Copies up to ECHO_MAX_BYTES from the client's input to its output, probing
// the whole output first; a fault fails the request with its code.
NTSTATUS Echo(PIO_STACK_LOCATION Stack, PIRP Irp, ULONG_PTR* Transferred) {
    const ULONG InputLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG OutputLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    ULONG Length = InputLength < OutputLength ? InputLength : OutputLength;
    if (Length > ECHO_MAX_BYTES) Length = ECHO_MAX_BYTES;
    const FOREIGN_ADDRESS Input =
        ForeignAddress(Stack->Parameters.DeviceIoControl.Type3InputBuffer);
    const FOREIGN_ADDRESS Output = ForeignAddress(Irp->UserBuffer);
    UCHAR Bytes[ECHO_MAX_BYTES];
    volatile NTSTATUS Status = STATUS_SUCCESS;
    GUARD_TRY(Guard)
    ProbeForWrite(ForeignRawAddress(Output), OutputLength, 1);
    ForeignRead(Bytes, Input, Length);
    ForeignWrite(Output, Bytes, Length);
    GUARD_EXCEPT(Guard, Code)
    Status = Code;
    GUARD_END(Guard)
    *Transferred = NT_SUCCESS(Status) ? Length : 0;
    return Status;
}

NTSTATUS NTAPI EchoDeviceControl(PDEVICE_OBJECT Device, PIRP Irp) {
    EchoExtension* Extension = ExtensionOf(Device);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    Extension->Controls++;
    ULONG_PTR Transferred = 0;
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_ECHO: {
            const NTSTATUS Status = Echo(Stack, Irp, &Transferred);
            return Complete(Irp, Status, Transferred);
        }
        case IOCTL_ECHO_READ:
        case IOCTL_ECHO_WRITE:
        case IOCTL_ECHO_ANY:
            return Complete(Irp, STATUS_SUCCESS, 0);
        case IOCTL_ECHO_PULSE:
            KeSetEvent(Extension->Event, 0, FALSE);
            KeClearEvent(Extension->Event);
            return Complete(Irp, STATUS_SUCCESS, 0);
        case IOCTL_ECHO_COMPLETE_TWICE:
            Complete(Irp, STATUS_SUCCESS, 0);
            return Complete(Irp, STATUS_SUCCESS, 0);
        case IOCTL_ECHO_NO_COMPLETE:
            return STATUS_SUCCESS;
        case IOCTL_ECHO_WRONG_STATUS:
            Complete(Irp, STATUS_SUCCESS, 0);
            return STATUS_UNSUCCESSFUL;
        default:
            return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

VOID NTAPI EchoUnload(PDRIVER_OBJECT DriverObject) {
    EchoExtension* Extension = ExtensionOf(EchoDevice);
    const ULONG Faults = Extension->Faults;
    // Whatever a fault flag made at load is left alone here.
    ZwClose(Extension->EventHandle);
    if (!(Faults & ECHO_FORGET_LINK)) {
        UNICODE_STRING LinkName;
        RtlInitUnicodeString(&LinkName, ECHO_LINK_NAME);
        IoDeleteSymbolicLink(&LinkName);
    }
    if (!(Faults & ECHO_FORGET_DEVICE) && DriverObject->DeviceObject != NULL) {
        IoDeleteDevice(DriverObject->DeviceObject);
    }
}

}  // namespace

NTSTATUS NTAPI EchoDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);
    const ULONG Faults = EchoDriverFaults;
    UNICODE_STRING DeviceName;
    RtlInitUnicodeString(&DeviceName, ECHO_DEVICE_NAME);
    PDEVICE_OBJECT Device = NULL;
    NTSTATUS Status =
        IoCreateDevice(DriverObject, sizeof(EchoExtension), &DeviceName, FILE_DEVICE_UNKNOWN,
                       (Faults & ECHO_SECURE) ? FILE_DEVICE_SECURE_OPEN : 0, FALSE, &Device);
    if (!NT_SUCCESS(Status)) return Status;
    if (Faults & ECHO_SECURE) {
        Status = EchoRestrictAccess(Device);
        if (!NT_SUCCESS(Status)) {
            IoDeleteDevice(Device);
            return Status;
        }
    }

    UNICODE_STRING LinkName;
    RtlInitUnicodeString(&LinkName, ECHO_LINK_NAME);
    Status = IoCreateSymbolicLink(&LinkName, &DeviceName);
    if (!NT_SUCCESS(Status)) {
        IoDeleteDevice(Device);
        return Status;
    }

    EchoExtension* Extension = ExtensionOf(Device);
    Extension->Faults = Faults;
    UNICODE_STRING EventName;
    RtlInitUnicodeString(&EventName, ECHO_EVENT_NAME);
    Extension->Event = IoCreateNotificationEvent(&EventName, &Extension->EventHandle);
    if (Extension->Event == NULL) {
        IoDeleteSymbolicLink(&LinkName);
        IoDeleteDevice(Device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeClearEvent(Extension->Event);
    EchoDevice = Device;

    // The faults a test asked for; each is meant to be left for the
    // unload check to find.
    if (Faults & ECHO_FORGET_HANDLE) {
        ObOpenObjectByPointer(Device, OBJ_KERNEL_HANDLE, NULL, 0, NULL, KernelMode,
                              &Extension->SelfHandle);
    }
    if (Faults & ECHO_FORGET_CALLBACK) {
        CmRegisterCallback(EchoRegistryCallback, Extension, &Extension->Cookie);
    }
    if (Faults & ECHO_FORGET_POOL) {
        Extension->Pool = ExAllocatePoolWithTag(NonPagedPool, 48, ECHO_POOL_TAG);
        EchoForgottenPool = Extension->Pool;
    }
    if (Faults & ECHO_FORGET_REFERENCE) {
        PEPROCESS Process = NULL;
        PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)4, &Process);
    }
    if (Faults & ECHO_FORGET_NOTIFY) {
        PsSetCreateProcessNotifyRoutine(EchoProcessNotify, FALSE);
    }

    DriverObject->MajorFunction[IRP_MJ_CREATE] = EchoCreate;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = EchoClose;
    if (!(Faults & ECHO_NO_CONTROL)) {
        DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = EchoDeviceControl;
    }
    DriverObject->DriverUnload = EchoUnload;
    return STATUS_SUCCESS;
}
