// The kernel's process notify routine: one record for every process start and
// exit. Runs at passive level in the thread that creates or ends the process,
// while the process object still exists; several run at once.
#include "platform/safestring.h"
#include "processmonitor/ProcessMonitor.h"

VOID NTAPI ProcessNotifyRoutine(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create) {
    // The time of the event, before anything else can delay it.
    LARGE_INTEGER SystemTime;
    LARGE_INTEGER LocalTime;
    TIME_FIELDS Time;
    KeQuerySystemTime(&SystemTime);
    ExSystemTimeToLocalTime(&SystemTime, &LocalTime);
    RtlTimeToTimeFields(&LocalTime, &Time);

    ProcessMonitorExtension* Extension = ProcessMonitorExtensionOf(ProcessMonitorDevice);

    // Without an entry there is nowhere to put the event: it is lost.
    ProcessQueueEntry* Entry = (ProcessQueueEntry*)ExAllocatePoolWithTag(
        NonPagedPool, sizeof(ProcessQueueEntry), PROCESS_MONITOR_POOL_TAG);
    if (Entry == NULL) {
        return;
    }
    // Every byte no field sets goes to the client as zero.
    RtlZeroMemory(Entry, sizeof(ProcessQueueEntry));
    Entry->Record.Time = Time;

    // First pass with no buffer learns the capacity; the second fills it. Any
    // other outcome leaves the record with an empty path.
    UNICODE_STRING Name;
    Name.Length = 0;
    Name.MaximumLength = 0;
    Name.Buffer = NULL;
    // A capacity of 0 is no answer: the first pass failed before it learnt one.
    if (GetProcessImageName(ProcessId, &Name) == STATUS_BUFFER_OVERFLOW &&
        Name.MaximumLength != 0) {
        Name.Buffer =
            (PWCH)ExAllocatePoolWithTag(NonPagedPool, Name.MaximumLength, PROCESS_MONITOR_POOL_TAG);
        if (Name.Buffer != NULL) {
            if (NT_SUCCESS(GetProcessImageName(ProcessId, &Name))) {
                // Identifiers are 32-bit values on the target; print them as such.
                DbgPrint("QuorvelProcessMonitor: %i %i=>%i:%wZ\n", (int)Create,
                         (int)(LONG_PTR)ParentId, (int)(LONG_PTR)ProcessId, &Name);
                // Only the first half of ImagePath is used: a longer path is
                // cut to 511 characters and a NUL, which is not an error here.
                RtlStringCbCopyUnicodeString(Entry->Record.ImagePath,
                                             PROCESS_EVENT_IMAGE_PATH_COPY_BYTES, &Name);
            }
            ExFreePoolWithTag(Name.Buffer, PROCESS_MONITOR_POOL_TAG);
        }
    }

    Entry->Record.ParentId = (ULONG)(ULONG_PTR)ParentId;
    Entry->Record.Create = Create;
    Entry->Record.ProcessId = (ULONG)(ULONG_PTR)ProcessId;

    QueueProcessEvent(Extension, Entry);
}
