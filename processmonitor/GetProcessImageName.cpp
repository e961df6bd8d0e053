// The image file name of a process, through the process information query.
// Two passes: the first learns the size and reports the capacity the caller
// must provide, the second copies the name. Each pass looks the process up and
// opens it afresh, and every handle and reference is released before return.
// Passive level, in the thread that creates or ends the process.
#include "processmonitor/ProcessMonitor.h"

// The query is not linked against, so that the image loads even where the
// kernel does not export it: it is found by name at run time. Null until the
// first lookup that finds it.
PZW_QUERY_INFORMATION_PROCESS CachedZwQueryInformationProcess = NULL;

// When the query routine cannot be found.
#define STATUS_QUERY_ROUTINE_MISSING STATUS_PROCEDURE_NOT_FOUND

static PZW_QUERY_INFORMATION_PROCESS FindQueryRoutine(VOID) {
    PZW_QUERY_INFORMATION_PROCESS Routine =
        __atomic_load_n(&CachedZwQueryInformationProcess, __ATOMIC_ACQUIRE);
    if (Routine != NULL) {
        return Routine;
    }
    UNICODE_STRING RoutineName;
    RtlInitUnicodeString(&RoutineName, u"ZwQueryInformationProcess");
    Routine = (PZW_QUERY_INFORMATION_PROCESS)MmGetSystemRoutineAddress(&RoutineName);
    if (Routine != NULL) {
        // Racing first lookups find the same routine and store the same word.
        __atomic_store_n(&CachedZwQueryInformationProcess, Routine, __ATOMIC_RELEASE);
    }
    return Routine;
}

NTSTATUS GetProcessImageName(HANDLE ProcessId, PUNICODE_STRING Name) {
    PEPROCESS Process = NULL;
    NTSTATUS Status = PsLookupProcessByProcessId(ProcessId, &Process);
    if (!NT_SUCCESS(Status)) {
        DbgPrint("PsLookupProcessByProcessId Failed: %08x\n", Status);
        return Status;
    }

    // A kernel handle: in the creating process's own table another of its
    // threads could close it, or put a handle to another process in its slot,
    // before the query.
    HANDLE ProcessHandle = NULL;
    Status = ObOpenObjectByPointer(Process, OBJ_KERNEL_HANDLE, NULL, 0, NULL, KernelMode,
                                   &ProcessHandle);
    // The handle, when there is one, keeps the process; the lookup's reference
    // is not needed any more.
    ObDereferenceObject(Process);
    if (!NT_SUCCESS(Status)) {
        DbgPrint("ObOpenObjectByPointer Failed: %08x\n", Status);
        return Status;
    }

    PZW_QUERY_INFORMATION_PROCESS QueryInformationProcess = FindQueryRoutine();
    if (QueryInformationProcess == NULL) {
        // Nothing cached: the next lookup tries again.
        DbgPrint("Cannot resolve ZwQueryInformationProcess\n");
        ZwClose(ProcessHandle);
        return STATUS_QUERY_ROUTINE_MISSING;
    }

    // The answer is a counted-string header followed by the characters, in
    // one block; the reported size counts both.
    ULONG AnswerSize = 0;
    Status = QueryInformationProcess(ProcessHandle, ProcessImageFileName, NULL, 0, &AnswerSize);
    if (Status != STATUS_INFO_LENGTH_MISMATCH) {
        ZwClose(ProcessHandle);
        return Status;
    }

    // An answer that cannot hold its own header, or a name that a counted
    // string cannot carry, is no answer: the lookup fails and the record is
    // made without a name.
    if (AnswerSize < (ULONG)sizeof(UNICODE_STRING) ||
        AnswerSize - (ULONG)sizeof(UNICODE_STRING) > MAXUSHORT) {
        ZwClose(ProcessHandle);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG NameBytes = AnswerSize - (ULONG)sizeof(UNICODE_STRING);
    if ((ULONG)Name->MaximumLength < NameBytes) {
        Name->MaximumLength = (USHORT)NameBytes;
        ZwClose(ProcessHandle);
        return STATUS_BUFFER_OVERFLOW;
    }

    PVOID Answer = ExAllocatePoolWithTag(NonPagedPool, AnswerSize, PROCESS_MONITOR_POOL_TAG);
    if (Answer == NULL) {
        ZwClose(ProcessHandle);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // A name that grew since the first pass no longer fits: the query then
    // fails, and the caller gets no name rather than a cut one.
    ULONG ReturnLength = 0;
    Status = QueryInformationProcess(ProcessHandle, ProcessImageFileName, Answer, AnswerSize,
                                     &ReturnLength);
    if (NT_SUCCESS(Status)) {
        RtlCopyUnicodeString(Name, (PCUNICODE_STRING)Answer);
    }

    ExFreePoolWithTag(Answer, PROCESS_MONITOR_POOL_TAG);
    ZwClose(ProcessHandle);
    return Status;
}
