// The registry queue: its clock, the poll mark, the freshness gate and the
// emptying loop shared by the purge and the unload.
#include "registrymonitor/RegistryMonitor.h"

// 1970-01-01 00:00:00 in 100-ns units since 1601.
static const LONGLONG Ticks1970 = 116444736000000000LL;

// Local time in whole seconds since 1970. The count is 32 bits wide, so it
// saturates where it cannot say the time: 0 for any moment before 1970 and
// 0xFFFFFFFF from 2106-02-07 06:28:16 on. A clock set that far keeps the gap
// to the last poll at the far end, which refuses and purges as any stale
// client does.
ULONG CurrentLocalSeconds(VOID) {
    LARGE_INTEGER SystemTime;
    LARGE_INTEGER LocalTime;
    KeQuerySystemTime(&SystemTime);
    ExSystemTimeToLocalTime(&SystemTime, &LocalTime);
    ULONG Seconds = 0;
    if (!RtlTimeToSecondsSince1970(&LocalTime, &Seconds)) {
        Seconds = LocalTime.QuadPart < Ticks1970 ? 0 : 0xFFFFFFFFu;
    }
    return Seconds;
}

VOID MarkPollTime(VOID) {
    StoreLastPollTime(RegistryMonitorExtensionOf(RegistryMonitorDevice), CurrentLocalSeconds());
}

BOOLEAN QueueRegistryEvent(RegistryEvent* Record) {
    RegistryMonitorExtension* Extension = RegistryMonitorExtensionOf(RegistryMonitorDevice);
    // The poll time first, the clock second: a poll that lands between the
    // two readings then only makes the gap smaller, never wraps it.
    const ULONG LastPoll = LoadLastPollTime(Extension);
    const ULONG Gap = CurrentLocalSeconds() - LastPoll;
    if (Gap > REGISTRY_ADMIT_MAX_GAP) {
        return FALSE;
    }
    RegistryQueueEntry* Entry = (RegistryQueueEntry*)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(RegistryQueueEntry), REGISTRY_MONITOR_POOL_TAG);
    if (Entry == NULL) {
        return FALSE;
    }
    Entry->Record = Record;
    ExfInterlockedInsertTailList(&Extension->QueueHead, &Entry->Link, &Extension->QueueLock);
    return TRUE;
}

VOID EmptyRegistryQueue(RegistryMonitorExtension* Extension) {
    for (;;) {
        PLIST_ENTRY Link =
            ExfInterlockedRemoveHeadList(&Extension->QueueHead, &Extension->QueueLock);
        if (Link == NULL) {
            break;
        }
        RegistryQueueEntry* Entry = CONTAINING_RECORD(Link, RegistryQueueEntry, Link);
        FreeRegistryEvent(Entry->Record);
        ExFreePoolWithTag(Entry, REGISTRY_MONITOR_POOL_TAG);
    }
}
