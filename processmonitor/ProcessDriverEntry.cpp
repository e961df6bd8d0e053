// Load: device, its security, link, extension state, named event, dispatch
// table, then the notify routine last, so that no record arrives before the
// queue and the event exist. A failure undoes, in reverse order, what exists.
// Runs once, at passive level, in a system thread.
#include "platform/devicesecurity.h"
#include "platform/dispatchcreateclose.h"
#include "processmonitor/ProcessMonitor.h"

PDEVICE_OBJECT ProcessMonitorDevice = NULL;

NTSTATUS NTAPI ProcessDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);

    UNICODE_STRING DeviceName;
    RtlInitUnicodeString(&DeviceName, QUORVEL_PROCESS_DEVICE_NAME);
    // FILE_DEVICE_SECURE_OPEN: the device's security also guards opens of
    // names below the device, not only of the device itself.
    PDEVICE_OBJECT Device = NULL;
    NTSTATUS Status = IoCreateDevice(DriverObject, sizeof(ProcessMonitorExtension), &DeviceName,
                                     FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &Device);
    if (!NT_SUCCESS(Status)) {
        DbgPrint(
            "QuorvelProcessMonitor: ERROR IoCreateDevice ->  \\Device\\QuorvelProcessMonitor - "
            "%08x\n",
            Status);
        return Status;
    }

    // The records reveal every process the machine starts, and a poll takes
    // them away from the real client: only SYSTEM and Administrators may open
    // the device, and that holds before the link makes it reachable.
    PCSTR FailedRoutine = "RestrictDeviceAccess";
    Status = RestrictDeviceAccess(Device, PROCESS_MONITOR_POOL_TAG, &FailedRoutine);
    if (!NT_SUCCESS(Status)) {
        DbgPrint("QuorvelProcessMonitor: ERROR %s - %08x\n", FailedRoutine, Status);
        IoDeleteDevice(Device);
        return Status;
    }

    UNICODE_STRING LinkName;
    RtlInitUnicodeString(&LinkName, QUORVEL_PROCESS_LINK_NAME);
    Status = IoCreateSymbolicLink(&LinkName, &DeviceName);
    if (!NT_SUCCESS(Status)) {
        DbgPrint(
            "QuorvelProcessMonitor: ERROR IoCreateSymbolicLink ->  "
            "\\DosDevices\\QuorvelProcessMonitor - %08x\n",
            Status);
        IoDeleteDevice(Device);
        return Status;
    }

    ProcessMonitorDevice = Device;
    ProcessMonitorExtension* Extension = ProcessMonitorExtensionOf(Device);
    KeInitializeSpinLock(&Extension->QueueLock);
    InitializeListHead(&Extension->QueueHead);
    Extension->QueuedCount = 0;

    // The notify routine and the poll pulse this event unconditionally, so
    // the driver does not run without it.
    UNICODE_STRING EventName;
    RtlInitUnicodeString(&EventName, QUORVEL_PROCESS_EVENT_NAME);
    Extension->NotifyEvent = IoCreateNotificationEvent(&EventName, &Extension->NotifyEventHandle);
    if (Extension->NotifyEvent == NULL) {
        // The routine reports no status. The usual cause is a lack of pool
        // (or a name taken by another kind of object), so the load fails as
        // for an exhausted resource.
        Status = STATUS_INSUFFICIENT_RESOURCES;
        DbgPrint("QuorvelProcessMonitor: ERROR IoCreateNotificationEvent - %08x\n", Status);
        ProcessMonitorDevice = NULL;
        IoDeleteSymbolicLink(&LinkName);
        IoDeleteDevice(Device);
        return Status;
    }
    // The event may have existed already, perhaps signalled: start cleared.
    KeClearEvent(Extension->NotifyEvent);

    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = ProcessDeviceControl;
    DriverObject->DriverUnload = ProcessMonitorUnload;

    // Module data may outlive an unload when the image stays mapped: every
    // load starts without a cached query routine, as a fresh image would.
    __atomic_store_n(&CachedZwQueryInformationProcess, NULL, __ATOMIC_RELEASE);

    Status = PsSetCreateProcessNotifyRoutine(ProcessNotifyRoutine, FALSE);
    if (!NT_SUCCESS(Status)) {
        DbgPrint("QuorvelProcessMonitor: ERROR PsSetCreateProcessNotifyRoutine - %08x\n", Status);
        ZwClose(Extension->NotifyEventHandle);
        ProcessMonitorDevice = NULL;
        IoDeleteSymbolicLink(&LinkName);
        IoDeleteDevice(Device);
        return Status;
    }
    Extension->NotifyRegistered = TRUE;

    DbgPrint("QuorvelProcessMonitor: Successfully Loaded\n");
    return STATUS_SUCCESS;
}
