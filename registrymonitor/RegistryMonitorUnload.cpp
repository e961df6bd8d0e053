// Unload: stop the notification source, free what is queued, delete the link
// and the device. Prints nothing.
#include "registrymonitor/RegistryMonitor.h"

VOID NTAPI RegistryMonitorUnload(PDRIVER_OBJECT DriverObject) {
    RegistryMonitorExtension* Extension = RegistryMonitorExtensionOf(RegistryMonitorDevice);
    if (Extension->CallbackRegistered) {
        KeCancelTimer(&Extension->PurgeTimer);
        // A purge that was already queued or running still uses the queue, the
        // DPC and the timer, which all go with the device.
        KeFlushQueuedDpcs();
        // Returns once no callback is running, so no record arrives below.
        CmUnRegisterCallback(Extension->CallbackCookie);
        Extension->CallbackRegistered = FALSE;
    }
    EmptyRegistryQueue(Extension);

    UNICODE_STRING LinkName;
    RtlInitUnicodeString(&LinkName, QUORVEL_REGISTRY_LINK_NAME);
    IoDeleteSymbolicLink(&LinkName);
    if (DriverObject->DeviceObject != NULL) {
        IoDeleteDevice(DriverObject->DeviceObject);
    }
}
