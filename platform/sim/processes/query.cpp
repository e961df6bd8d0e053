// ZwQueryInformationProcess for the image file name class (27), with the
// real kernel's protocol: the answer is a UNICODE_STRING header followed by
// the characters in one block, the header's Buffer pointing right behind it.
// A buffer too small gets STATUS_INFO_LENGTH_MISMATCH and the needed size,
// and nothing is written.
//
// Like the real kernel, the characters are followed by a NUL that
// MaximumLength counts and Length does not, and the reported size counts it
// too; an empty name (System) is the header alone, with no buffer.
#include <cstring>
#include <memory>

#include "platform/sim/processes/processes.h"
#include "platform/sim/processes/table.h"
#include "platform/sim/verifier/internal.h"

namespace sim::ps {
namespace {

using QueryHook = std::function<void(ULONG processId, ULONG length)>;
using HandleHook = std::function<void(HANDLE handle)>;

template <typename Hook>
struct HookSlot {
    std::mutex Lock;
    std::shared_ptr<const Hook> Current;
};

template <typename Hook>
HookSlot<Hook>& Hooks() {
    static HookSlot<Hook> slot;
    return slot;
}

template <typename Hook>
void SetHook(Hook hook) {
    auto set = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
    std::lock_guard lock(Hooks<Hook>().Lock);
    Hooks<Hook>().Current = std::move(set);
}

// Hooks run with no lock held: they may change the name they are asked
// about, or the handle table the handle is looked up in.
template <typename Hook, typename... Arguments>
void RunHook(Arguments... arguments) {
    std::shared_ptr<const Hook> hook;
    {
        std::lock_guard lock(Hooks<Hook>().Lock);
        hook = Hooks<Hook>().Current;
    }
    if (hook) {
        (*hook)(arguments...);
    }
}

void RunQueryHook(ULONG processId, ULONG length) { RunHook<QueryHook>(processId, length); }

// NtCurrentProcess(): the process the calling thread is attached to.
const HANDLE kCurrentProcessHandle = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// The process behind a handle: its identifier, and its name read after the
// hook has run. Kernel-mode callers (every Zw call) pass no access check, so
// the access the handle was opened with does not matter.
NTSTATUS ReadProcessByHandle(HANDLE handle, ULONG length, std::u16string* imageFileName) {
    if (handle == kCurrentProcessHandle) {
        const ULONG processId = CurrentProcessId();
        if (!ProcessExists(processId)) {
            return STATUS_INVALID_HANDLE;
        }
        RunQueryHook(processId, length);
        return ReadImageFileName(processId, imageFileName) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    }
    ACCESS_MASK granted = 0;
    sim::detail::ObjectHeader* object = sim::detail::ReferenceHandle(handle, &granted);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (object->Kind != sim::detail::ObjectKind::Process) {
        sim::detail::DereferenceObject(object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto* process = static_cast<ProcessObject*>(object);
    RunQueryHook(process->ProcessId(), length);
    *imageFileName = process->ImageFileName();
    sim::detail::DereferenceObject(object);
    return STATUS_SUCCESS;
}

NTSTATUS WriteImageFileName(const std::u16string& imageFileName, PVOID information,
                            ULONG informationLength, PULONG returnLength) {
    const ULONG needed = ImageFileNameAnswerSize(imageFileName.size());
    if (returnLength != nullptr) {
        *returnLength = needed;
    }
    if (informationLength < needed) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (information == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    auto* block = static_cast<unsigned char*>(information);
    auto* characters = reinterpret_cast<PWCH>(block + sizeof(UNICODE_STRING));
    const auto bytes = static_cast<USHORT>(imageFileName.size() * sizeof(WCHAR));

    UNICODE_STRING header{};
    if (!imageFileName.empty()) {
        header.Length = bytes;
        header.MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
        header.Buffer = characters;
        std::memcpy(characters, imageFileName.data(), bytes);
        const WCHAR nul = 0;
        std::memcpy(block + sizeof(UNICODE_STRING) + bytes, &nul, sizeof(nul));
    }
    // The caller's block need not be aligned for the header.
    std::memcpy(block, &header, sizeof(header));
    return STATUS_SUCCESS;
}

}  // namespace

void SetQueryHook(std::function<void(ULONG processId, ULONG length)> hook) {
    SetHook<QueryHook>(std::move(hook));
}

void SetQueryHandleHook(std::function<void(HANDLE handle)> hook) {
    SetHook<HandleHook>(std::move(hook));
}

void ResetQueryHooks() {
    SetQueryHook(nullptr);
    SetQueryHandleHook(nullptr);
}

}  // namespace sim::ps

namespace sim::detail {

NTSTATUS NTAPI ZwQueryInformationProcess(HANDLE processHandle, ULONG informationClass,
                                         PVOID information, ULONG informationLength,
                                         PULONG returnLength) {
    RequireDocumentedIrql("ZwQueryInformationProcess");
    if (informationClass != ProcessImageFileName) {
        return STATUS_INVALID_INFO_CLASS;
    }
    ps::RunHook<ps::HandleHook>(processHandle);
    std::u16string imageFileName;
    const NTSTATUS status =
        ps::ReadProcessByHandle(processHandle, informationLength, &imageFileName);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return ps::WriteImageFileName(imageFileName, information, informationLength, returnLength);
}

}  // namespace sim::detail
