// Unload: stop the source first, then deal with what is queued, then take the
// named event, the link and the device down. Runs once, at passive level, when
// no poll is in progress.
#include "processmonitor/ProcessMonitor.h"

VOID NTAPI ProcessMonitorUnload(PDRIVER_OBJECT DriverObject) {
    ProcessMonitorExtension* Extension = ProcessMonitorExtensionOf(ProcessMonitorDevice);

    // Once the removal returns, no notify routine runs any more.
    if (Extension->NotifyRegistered) {
        PsSetCreateProcessNotifyRoutine(ProcessNotifyRoutine, TRUE);
        Extension->NotifyRegistered = FALSE;
    }

    // The extension goes with the device: records left in it would leak.
    EmptyProcessQueue(Extension);

    // Nothing pulses the event any more; the handle was its last use here.
    ZwClose(Extension->NotifyEventHandle);
    Extension->NotifyEventHandle = NULL;
    Extension->NotifyEvent = NULL;

    UNICODE_STRING LinkName;
    RtlInitUnicodeString(&LinkName, QUORVEL_PROCESS_LINK_NAME);
    IoDeleteSymbolicLink(&LinkName);

    ProcessMonitorDevice = NULL;
    if (DriverObject->DeviceObject != NULL) {
        IoDeleteDevice(DriverObject->DeviceObject);
    }
}
