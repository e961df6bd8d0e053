// Load: the control device, open to SYSTEM and administrators only, its link,
// the queue, the registry callback, the first poll mark and the purge timer.
// A failure undoes what exists, in reverse order, and fails the load.
#include "platform/devicesecurity.h"
#include "platform/dispatchcreateclose.h"
#include "registrymonitor/RegistryMonitor.h"

PDEVICE_OBJECT RegistryMonitorDevice = NULL;

NTSTATUS NTAPI RegistryDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(RegistryPath);
    UNICODE_STRING DeviceName;
    RtlInitUnicodeString(&DeviceName, QUORVEL_REGISTRY_DEVICE_NAME);
    // Secure open: the device's DACL also governs opens of names below it.
    PDEVICE_OBJECT Device = NULL;
    NTSTATUS Status = IoCreateDevice(DriverObject, sizeof(RegistryMonitorExtension), &DeviceName,
                                     FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &Device);
    if (!NT_SUCCESS(Status)) {
        DbgPrint(REGISTRY_MONITOR_PREFIX
                 "ERROR IoCreateDevice ->  \\Device\\QuorvelRegistryMonitor - %08x\n",
                 Status);
        return Status;
    }
    RegistryMonitorDevice = Device;
    RegistryMonitorExtension* Extension = RegistryMonitorExtensionOf(Device);
    Extension->CallbackRegistered = FALSE;

    // Records show every process's registry activity, set-value data included,
    // and a poll takes them away: only SYSTEM and administrators may open the
    // device, and that holds before any name leads to it.
    PCSTR FailedRoutine = "RestrictDeviceAccess";
    Status = RestrictDeviceAccess(Device, REGISTRY_MONITOR_POOL_TAG, &FailedRoutine);
    if (!NT_SUCCESS(Status)) {
        DbgPrint(REGISTRY_MONITOR_PREFIX "ERROR %s - %08x\n", FailedRoutine, Status);
        IoDeleteDevice(Device);
        return Status;
    }

    UNICODE_STRING LinkName;
    RtlInitUnicodeString(&LinkName, QUORVEL_REGISTRY_LINK_NAME);
    Status = IoCreateSymbolicLink(&LinkName, &DeviceName);
    if (!NT_SUCCESS(Status)) {
        DbgPrint(REGISTRY_MONITOR_PREFIX
                 "ERROR IoCreateSymbolicLink ->  \\DosDevices\\QuorvelRegistryMonitor - %08x\n",
                 Status);
        IoDeleteDevice(Device);
        return Status;
    }

    KeInitializeSpinLock(&Extension->QueueLock);
    InitializeListHead(&Extension->QueueHead);

    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    DriverObject->DriverUnload = RegistryMonitorUnload;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = RegistryDeviceControl;

    Status = CmRegisterCallback(RegistryCallback, Extension, &Extension->CallbackCookie);
    if (!NT_SUCCESS(Status)) {
        DbgPrint(REGISTRY_MONITOR_PREFIX "ERROR CmRegisterCallback - %08x\n", Status);
        IoDeleteSymbolicLink(&LinkName);
        IoDeleteDevice(Device);
        return Status;
    }

    // The gate stays open for the first seconds even before a client polls.
    MarkPollTime();

    // Due time 0 lies in the past: the first expiry comes at once.
    KeInitializeDpc(&Extension->PurgeDpc, PurgeTimerDpc, Extension);
    KeInitializeTimer(&Extension->PurgeTimer);
    LARGE_INTEGER DueTime;
    DueTime.QuadPart = 0;
    KeSetTimerEx(&Extension->PurgeTimer, DueTime, REGISTRY_PURGE_PERIOD_MS, &Extension->PurgeDpc);
    Extension->CallbackRegistered = TRUE;

    DbgPrint(REGISTRY_MONITOR_PREFIX "Successfully Loaded\n");
    return STATUS_SUCCESS;
}
