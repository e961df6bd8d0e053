// The run-time library's counted-string routines.
#include "platform/sim/sim.h"
#include "platform/sim/verifier/internal.h"

// Fills in counted strings, whose lengths are in bytes, not characters. Initializing only points
// the descriptor at the caller's NUL-terminated text, which must outlive it, while copying writes
// into the buffer the destination already owns and cuts off what does not fit.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    sim::detail::RequireDocumentedIrql("RtlInitUnicodeString");
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T units = 0;
    while (SourceString[units] != 0) ++units;
    // The kernel caps the length at what a USHORT can count, NUL included.
    SIZE_T bytes = units * sizeof(WCHAR);
    // For 40000 characters, 80000 bytes become 0xFFFC, and MaximumLength is 0xFFFE, which still
    // fits in a USHORT.
    if (bytes > 0xFFFC) bytes = 0xFFFC;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString) {
    sim::detail::RequireDocumentedIrql("RtlCopyUnicodeString");
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT bytes = SourceString->Length;
    // With a MaximumLength of 6, a 10-byte source is cut to 6 bytes and gets no NUL.
    if (bytes > DestinationString->MaximumLength) bytes = DestinationString->MaximumLength;
    if (bytes != 0) memcpy(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    // A NUL when there is room for one.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}
