// Device-control requests: the poll, and nothing else. Runs at passive level
// in the client's thread, which the drain needs for the client's buffer.
#include "registrymonitor/RegistryMonitor.h"

NTSTATUS NTAPI RegistryDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG ByteCount = 0;
    if (Stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_QUORVEL_GET_REGEVENTS) {
        // Every poll keeps the gate open, whatever the drain makes of it.
        MarkPollTime();
        Status = CopyRegistryEvents(Irp, Stack, &ByteCount);
    }
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = NT_SUCCESS(Status) ? ByteCount : 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}
