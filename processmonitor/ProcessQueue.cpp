// The record queue: a list and its count, changed together in one locked step.
// Nothing else happens under QueueLock: no allocation, copy, event call or
// debug output. Producers run in process-creating threads, consumers in the
// client's threads, all at passive level.
#include "processmonitor/ProcessMonitor.h"

VOID PulseNotifyEvent(ProcessMonitorExtension* Extension) {
    // Set then clear: whoever waits now is released, a later waiter is not
    // woken by this pulse.
    KeSetEvent(Extension->NotifyEvent, 0, FALSE);
    KeClearEvent(Extension->NotifyEvent);
}

VOID QueueProcessEvent(ProcessMonitorExtension* Extension, ProcessQueueEntry* Entry) {
    KIRQL OldIrql;
    KeAcquireSpinLock(&Extension->QueueLock, &OldIrql);
    InsertTailList(&Extension->QueueHead, &Entry->Link);
    Extension->QueuedCount += 1;
    KeReleaseSpinLock(&Extension->QueueLock, OldIrql);

    PulseNotifyEvent(Extension);
}

ProcessQueueEntry* DequeueProcessEvent(ProcessMonitorExtension* Extension, PULONG CountLeft) {
    PLIST_ENTRY Link = NULL;
    ULONG Left = 0;
    KIRQL OldIrql;
    KeAcquireSpinLock(&Extension->QueueLock, &OldIrql);
    if (!IsListEmpty(&Extension->QueueHead)) {
        Link = RemoveHeadList(&Extension->QueueHead);
        Extension->QueuedCount -= 1;
        Left = Extension->QueuedCount;
    }
    KeReleaseSpinLock(&Extension->QueueLock, OldIrql);

    *CountLeft = Left;
    if (Link == NULL) {
        return NULL;
    }
    return CONTAINING_RECORD(Link, ProcessQueueEntry, Link);
}

VOID RequeueProcessEvent(ProcessMonitorExtension* Extension, ProcessQueueEntry* Entry) {
    // The entry was the oldest when it left; back in front it is the next one
    // delivered, so a failed copy loses nothing and keeps the arrival order.
    KIRQL OldIrql;
    KeAcquireSpinLock(&Extension->QueueLock, &OldIrql);
    InsertHeadList(&Extension->QueueHead, &Entry->Link);
    Extension->QueuedCount += 1;
    KeReleaseSpinLock(&Extension->QueueLock, OldIrql);
}

VOID EmptyProcessQueue(ProcessMonitorExtension* Extension) {
    // No client is served any more: free what is left, and wake nobody.
    for (;;) {
        ULONG Left;
        ProcessQueueEntry* Entry = DequeueProcessEvent(Extension, &Left);
        if (Entry == NULL) {
            break;
        }
        ExFreePoolWithTag(Entry, PROCESS_MONITOR_POOL_TAG);
    }
}
