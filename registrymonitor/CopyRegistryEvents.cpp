// The drain: whole records from the head of the queue into the client's
// buffer, oldest first, back to back, as many as fit.
#include "registrymonitor/RegistryMonitor.h"

// Entries this poll took, newest first, chained through Link.Blink. They stay
// the poll's until the guarded copy has finished: freed once every copy
// succeeded, returned to the queue when one faulted.
typedef RegistryQueueEntry* volatile TakenList;

static VOID FreeTaken(RegistryQueueEntry* Newest) {
    while (Newest != NULL) {
        RegistryQueueEntry* Older = (RegistryQueueEntry*)Newest->Link.Blink;
        FreeRegistryEvent(Newest->Record);
        ExFreePoolWithTag(Newest, REGISTRY_MONITOR_POOL_TAG);
        Newest = Older;
    }
}

// Newest back first, so that the head of the queue ends up in the original
// order; the client, told the poll failed, receives these records later.
static VOID ReturnTaken(RegistryMonitorExtension* Extension, RegistryQueueEntry* Newest) {
    while (Newest != NULL) {
        RegistryQueueEntry* Older = (RegistryQueueEntry*)Newest->Link.Blink;
        ExfInterlockedInsertHeadList(&Extension->QueueHead, &Newest->Link, &Extension->QueueLock);
        Newest = Older;
    }
}

NTSTATUS CopyRegistryEvents(PIRP Irp, PIO_STACK_LOCATION Stack, PULONG ByteCount) {
    RegistryMonitorExtension* Extension = RegistryMonitorExtensionOf(RegistryMonitorDevice);
    const FOREIGN_ADDRESS Buffer = ForeignAddress(Irp->UserBuffer);
    const ULONG Length = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    *ByteCount = 0;
    if (ForeignIsNull(Buffer)) {
        return STATUS_UNSUCCESSFUL;
    }

    volatile NTSTATUS Status = STATUS_SUCCESS;
    TakenList Taken = NULL;
    GUARD_TRY(Guard) {
        ProbeForWrite(ForeignRawAddress(Buffer), Length, sizeof(ULONG));
        if (Length < REGISTRY_EVENT_HEADER_SIZE) {
            Status = STATUS_BUFFER_TOO_SMALL;
        } else {
            ULONG Used = 0;
            while (Length - Used >= REGISTRY_EVENT_HEADER_SIZE) {
                PLIST_ENTRY Link =
                    ExfInterlockedRemoveHeadList(&Extension->QueueHead, &Extension->QueueLock);
                if (Link == NULL) {
                    break;
                }
                RegistryQueueEntry* Entry = CONTAINING_RECORD(Link, RegistryQueueEntry, Link);
                const ULONGLONG RecordLength = RegistryEventLength(Entry->Record);
                if (RecordLength > Length - Used) {
                    // Never split, never skip: the head waits for a larger buffer.
                    ExfInterlockedInsertHeadList(&Extension->QueueHead, &Entry->Link,
                                                 &Extension->QueueLock);
                    if (Used == 0) {
                        // Nothing fits at all: success with 0 bytes would read as an
                        // empty queue, and a client that keeps polling with this
                        // buffer would never see the records behind this one.
                        Status = STATUS_BUFFER_TOO_SMALL;
                    }
                    break;
                }
                Entry->Link.Blink = (PLIST_ENTRY)Taken;
                Entry->Link.Flink = NULL;
                Taken = Entry;
                ForeignWrite(ForeignOffset(Buffer, Used), Entry->Record, (SIZE_T)RecordLength);
                Used += (ULONG)RecordLength;
            }
            if (NT_SUCCESS(Status)) {
                *ByteCount = Used;
            }
        }
    }
    GUARD_EXCEPT(Guard, Code) {
        Status = Code;
        *ByteCount = 0;
        DbgPrint(REGISTRY_MONITOR_PREFIX "EXCEPTION IOCTL_QUORVEL_GET_REGEVENTS - %i\n", Code);
    }
    GUARD_END(Guard)

    if (NT_SUCCESS(Status)) {
        FreeTaken(Taken);
    } else {
        ReturnTaken(Extension, Taken);
    }
    return Status;
}
