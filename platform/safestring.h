// The driver kit's safe counted-string routines. They are compiled into each
// driver, as the kit's inline routines would be, and never write past the
// destination's capacity: what does not fit is cut, and a cut is reported as
// STATUS_BUFFER_OVERFLOW. Counted strings are checked as the kit checks them,
// with a limit of 32767 units.
#pragma once

#include "kernel.h"

#define NTSTRSAFE_UNICODE_STRING_MAX_CCH 32767

// Copy Source into Destination from its start; no NUL is added.
NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
// Append the NUL-terminated Source behind Destination's content; no NUL is added.
NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING Destination, PCWSTR Source);
// Append the counted Source behind Destination's content; no NUL is added.
NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
// Copy the counted Source into a NUL-terminated buffer of DestinationBytes bytes.
NTSTATUS RtlStringCbCopyUnicodeString(PWSTR Destination, size_t DestinationBytes,
                                      PCUNICODE_STRING Source);
