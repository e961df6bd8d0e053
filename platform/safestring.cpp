// The safe counted-string routines, compiled into each driver. They never
// write past the destination's capacity and never add a NUL to a counted
// string; characters move with memcpy, which is an out-of-line call in the
// real image, so that a fault while reading a foreign source is raised inside
// a call and reaches the caller's guard.
#include "platform/safestring.h"

namespace {

const ULONG MaxCountedBytes = NTSTRSAFE_UNICODE_STRING_MAX_CCH * sizeof(WCHAR);
// The largest NUL-terminated buffer the kit accepts, in units.
const size_t MaxBufferUnits = 2147483647;

// The kit's test of a counted string: even length and capacity, length within
// capacity, capacity within the limit, and characters present unless the
// string is empty. StrictBuffer also refuses a capacity without characters.
BOOLEAN IsValidCountedString(PCUNICODE_STRING String, BOOLEAN StrictBuffer) {
    if (String == NULL) {
        return FALSE;
    }
    const USHORT Length = String->Length;
    const USHORT Capacity = String->MaximumLength;
    if ((Length & 1) != 0 || (Capacity & 1) != 0 || Length > Capacity ||
        Capacity > MaxCountedBytes) {
        return FALSE;
    }
    if (String->Buffer == NULL && (Length != 0 || (StrictBuffer && Capacity != 0))) {
        return FALSE;
    }
    return TRUE;
}

// Units still free behind a valid destination's content.
ULONG RoomOf(PCUNICODE_STRING Destination) {
    return (ULONG)(Destination->MaximumLength - Destination->Length) / sizeof(WCHAR);
}

// Appends Units units from Characters behind Destination's content; the
// caller has made sure they fit.
VOID AppendUnits(PUNICODE_STRING Destination, const WCHAR* Characters, ULONG Units) {
    if (Units == 0) {
        return;
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QUORVEL_SANITIZED)
    // Sanitized host builds: the characters may be foreign memory, wild by
    // design, and the sanitizer's memcpy would report them instead of letting
    // the fault reach the caller's guard. The kernel's copy does not check.
    ForeignRead((UCHAR*)Destination->Buffer + Destination->Length, ForeignAddress(Characters),
                Units * sizeof(WCHAR));
#else
    memcpy((UCHAR*)Destination->Buffer + Destination->Length, Characters, Units * sizeof(WCHAR));
#endif
    Destination->Length = (USHORT)(Destination->Length + Units * sizeof(WCHAR));
}

}  // namespace

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (!IsValidCountedString(Destination, TRUE)) {
        return STATUS_INVALID_PARAMETER;
    }
    Destination->Length = 0;
    if (!IsValidCountedString(Source, TRUE)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG SourceUnits = Source->Length / sizeof(WCHAR);
    const ULONG Room = RoomOf(Destination);
    const ULONG Units = SourceUnits < Room ? SourceUnits : Room;
    AppendUnits(Destination, Source->Buffer, Units);
    return Units < SourceUnits ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING Destination, PCWSTR Source) {
    if (!IsValidCountedString(Destination, TRUE) || Source == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG Room = RoomOf(Destination);
    // Count what fits, reading no further than the room and the unit limit.
    ULONG Units = 0;
    while (Units < Room && Units < NTSTRSAFE_UNICODE_STRING_MAX_CCH && Source[Units] != 0) {
        Units++;
    }
    AppendUnits(Destination, Source, Units);
    // Cut when the room ran out while the source still went on; a source that
    // exactly fills the room ends right there and is whole.
    if (Units == Room && (Units == NTSTRSAFE_UNICODE_STRING_MAX_CCH || Source[Units] != 0)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING Destination, PCUNICODE_STRING Source) {
    if (!IsValidCountedString(Destination, TRUE) || !IsValidCountedString(Source, TRUE)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG SourceUnits = Source->Length / sizeof(WCHAR);
    const ULONG Room = RoomOf(Destination);
    const ULONG Units = SourceUnits < Room ? SourceUnits : Room;
    AppendUnits(Destination, Source->Buffer, Units);
    return Units < SourceUnits ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbCopyUnicodeString(PWSTR Destination, size_t DestinationBytes,
                                      PCUNICODE_STRING Source) {
    const size_t DestinationUnits = DestinationBytes / sizeof(WCHAR);
    if (Destination == NULL || DestinationUnits == 0 || DestinationUnits > MaxBufferUnits) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!IsValidCountedString(Source, FALSE)) {
        Destination[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    const size_t SourceUnits = Source->Length / sizeof(WCHAR);
    // One unit stays free for the NUL.
    const size_t Units = SourceUnits < DestinationUnits - 1 ? SourceUnits : DestinationUnits - 1;
    if (Units != 0) {
        memcpy(Destination, Source->Buffer, Units * sizeof(WCHAR));
    }
    Destination[Units] = 0;
    return Units < SourceUnits ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
