#include "sim/processes/RecorderDriver.h"

#include <cstring>
#include <mutex>
#include <utility>

namespace quorvel::simtest {
namespace {

struct Recorder {
    std::mutex Lock;
    std::vector<NotifyCall> Calls;
    RecorderOptions Options;
};

Recorder& TheRecorder() {
    static Recorder recorder;
    return recorder;
}

RecorderOptions CurrentOptions() {
    std::lock_guard lock(TheRecorder().Lock);
    return TheRecorder().Options;
}

ULONG AsId(HANDLE handle) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(handle)); }

HANDLE AsHandle(ULONG id) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(id)); }

PZW_QUERY_INFORMATION_PROCESS FindQueryRoutine() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"ZwQueryInformationProcess");
    return reinterpret_cast<PZW_QUERY_INFORMATION_PROCESS>(MmGetSystemRoutineAddress(&name));
}

VOID NTAPI RecordingNotifyRoutine(HANDLE parentId, HANDLE processId, BOOLEAN create) {
    const RecorderOptions options = CurrentOptions();
    NotifyCall call;
    call.ParentId = AsId(parentId);
    call.ProcessId = AsId(processId);
    call.Create = create != FALSE;
    call.Thread = std::this_thread::get_id();
    call.CurrentProcess = AsId(PsGetCurrentProcessId());

    PEPROCESS process = nullptr;
    call.LookupStatus = PsLookupProcessByProcessId(processId, &process);
    if (NT_SUCCESS(call.LookupStatus) && options.LeakProcessHandle) {
        HANDLE leaked = nullptr;
        ObOpenObjectByPointer(process, 0, nullptr, 0, nullptr, KernelMode, &leaked);
    }
    if (NT_SUCCESS(call.LookupStatus) && !options.LeakLookupReference) {
        ObfDereferenceObject(process);
    }
    if (options.QueryName) {
        call.NameStatus = QueryImageFileName(call.ProcessId, &call.ImageFileName);
    }
    if (options.During) {
        options.During(call.Create, call.ProcessId);
    }

    std::lock_guard lock(TheRecorder().Lock);
    TheRecorder().Calls.push_back(std::move(call));
}

VOID NTAPI RecorderUnload(PDRIVER_OBJECT) {
    PsSetCreateProcessNotifyRoutine(RecordingNotifyRoutine, TRUE);
}

// One pass: lookup, open, query with the given buffer, close.
NTSTATUS QueryOnce(ULONG processId, PVOID buffer, ULONG length, ULONG* returnLength) {
    PEPROCESS process = nullptr;
    NTSTATUS status = PsLookupProcessByProcessId(AsHandle(processId), &process);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    HANDLE handle = nullptr;
    status = ObOpenObjectByPointer(process, 0, nullptr, 0, nullptr, KernelMode, &handle);
    ObfDereferenceObject(process);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PZW_QUERY_INFORMATION_PROCESS query = FindQueryRoutine();
    status = query == nullptr ? STATUS_PROCEDURE_NOT_FOUND
                              : query(handle, ProcessImageFileName, buffer, length, returnLength);
    ZwClose(handle);
    return status;
}

}  // namespace

NTSTATUS NTAPI RecorderDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING) {
    {
        std::lock_guard lock(TheRecorder().Lock);
        TheRecorder().Calls.clear();
    }
    driverObject->DriverUnload = RecorderUnload;
    return PsSetCreateProcessNotifyRoutine(RecordingNotifyRoutine, FALSE);
}

std::vector<NotifyCall> TakeNotifyCalls() {
    std::lock_guard lock(TheRecorder().Lock);
    return std::exchange(TheRecorder().Calls, {});
}

void SetRecorderOptions(const RecorderOptions& options) {
    std::lock_guard lock(TheRecorder().Lock);
    TheRecorder().Options = options;
}

NTSTATUS QueryImageFileName(ULONG processId, std::u16string* imageFileName) {
    ULONG needed = 0;
    NTSTATUS status = QueryOnce(processId, nullptr, 0, &needed);
    if (status != STATUS_INFO_LENGTH_MISMATCH) {
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    std::vector<unsigned char> answer(needed);
    ULONG returned = 0;
    status = QueryOnce(processId, answer.data(), needed, &returned);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING header;
    std::memcpy(&header, answer.data(), sizeof(header));
    imageFileName->assign(header.Buffer, header.Length / sizeof(WCHAR));
    return status;
}

}  // namespace quorvel::simtest
