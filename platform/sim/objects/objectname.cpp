// ObQueryNameString: an object's full name in two passes. The first, with too
// small a buffer, answers STATUS_INFO_LENGTH_MISMATCH and the length needed;
// the second gets an OBJECT_NAME_INFORMATION whose characters follow it in the
// caller's buffer, NUL-terminated.
#include <algorithm>
#include <cstring>

#include "platform/sim/objects/internal.h"
#include "platform/sim/verifier/internal.h"

NTSTATUS NTAPI ObQueryNameString(PVOID Object, POBJECT_NAME_INFORMATION ObjectNameInfo,
                                 ULONG Length, PULONG ReturnLength) {
    using namespace sim::detail;
    RequireDocumentedIrql("ObQueryNameString");
    ObjectHeader* header = LookupObject(Object);
    // The real routine reads the header in front of the body: for something
    // that is no object, that read faults.
    if (header == nullptr) ExRaiseStatus(STATUS_ACCESS_VIOLATION);

    const std::u16string name = header->QueryName();
    const ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    const ULONG needed = static_cast<ULONG>(sizeof(OBJECT_NAME_INFORMATION)) +
                         (name.empty() ? 0 : nameBytes + static_cast<ULONG>(sizeof(WCHAR)));
    const bool fits = ObjectNameInfo != nullptr && Length >= needed;
    if (ReturnLength != nullptr) *ReturnLength = needed;
    NTSTATUS fault = STATUS_SUCCESS;
    if (header->NameQueryFault(fits ? 2 : 1, &fault)) return fault;
    if (!fits) return STATUS_INFO_LENGTH_MISMATCH;

    UNICODE_STRING& result = ObjectNameInfo->Name;
    if (name.empty()) {
        result.Length = 0;
        result.MaximumLength = 0;
        result.Buffer = nullptr;
        return STATUS_SUCCESS;
    }
    auto* characters = reinterpret_cast<WCHAR*>(ObjectNameInfo + 1);
    std::memcpy(characters, name.data(), nameBytes);
    characters[name.size()] = u'\0';
    result.Length = static_cast<USHORT>(nameBytes);
    // The capacity counts the NUL where 16 bits can say so; a name of 32767
    // units has its NUL behind a capacity equal to its length, never a
    // capacity that wrapped below the length.
    result.MaximumLength = static_cast<USHORT>(std::min<ULONG>(nameBytes + sizeof(WCHAR), 0xFFFE));
    result.Buffer = characters;
    return STATUS_SUCCESS;
}
