// The client's poll: at most one record per request, copied to the start of
// the client's output buffer. Runs at passive level in the client's thread,
// since the output address (METHOD_NEITHER) belongs to the client's process.
#include "processmonitor/ProcessMonitor.h"

static NTSTATUS CompleteProcessRequest(PIRP Irp, NTSTATUS Status, ULONG_PTR Transferred) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = NT_SUCCESS(Status) ? Transferred : 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS NTAPI ProcessDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION Stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG ControlCode = Stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG OutputLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;

    if (ControlCode != IOCTL_QUORVEL_GET_PROCINFO ||
        OutputLength < PROCESS_MONITOR_MIN_POLL_LENGTH) {
        return CompleteProcessRequest(Irp, STATUS_UNSUCCESSFUL, 0);
    }

    ProcessMonitorExtension* Extension = ProcessMonitorExtensionOf(ProcessMonitorDevice);
    const FOREIGN_ADDRESS Output = ForeignAddress(Irp->UserBuffer);

    // Written in the guarded body and read after a fault.
    ProcessQueueEntry* volatile Entry = NULL;
    volatile ULONG CountLeft = 0;
    volatile NTSTATUS Status = STATUS_UNSUCCESSFUL;
    volatile ULONG_PTR Transferred = 0;
    volatile BOOLEAN PutBack = FALSE;

    GUARD_TRY(Guard) {
        // The whole range the client named must be writable user memory, not
        // just the part one record fills.
        ProbeForWrite(ForeignRawAddress(Output), OutputLength, sizeof(ULONG));
        ULONG Left = 0;
        Entry = DequeueProcessEvent(Extension, &Left);
        CountLeft = Left;
        if (Entry != NULL) {
            ForeignWrite(Output, &Entry->Record, PROCESS_EVENT_SIZE);
            Transferred = PROCESS_EVENT_SIZE;
        }
        Status = STATUS_SUCCESS;
    }
    GUARD_EXCEPT(Guard, Code) {
        DbgPrint("QuorvelProcessMonitor: EXCEPTION IOCTL_QUORVEL_GET_PROCINFO - %08x\n", Code);
        // A record the client did not receive goes back in front instead of
        // being lost.
        if (Entry != NULL) {
            RequeueProcessEvent(Extension, Entry);
            Entry = NULL;
            PutBack = TRUE;
        }
        Status = Code;
        Transferred = 0;
    }
    GUARD_END(Guard)

    if (PutBack) {
        // The record is waiting again: a client that waits on the event
        // instead of polling must hear of it.
        PulseNotifyEvent(Extension);
    }
    if (Entry != NULL) {
        // Delivered: the entry is ours to free. The poll's free asks for no
        // tag check.
        ExFreePoolWithTag(Entry, 0);
        if (CountLeft != 0) {
            // More is waiting: bring the client back for it.
            PulseNotifyEvent(Extension);
        }
    }
    return CompleteProcessRequest(Irp, Status, Transferred);
}
