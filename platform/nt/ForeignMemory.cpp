// The real kernel's side of foreign memory: plain copies, kept out of line.
//
// On i386 a structured-exception guard catches a fault only inside a call
// made from the guarded body; an inline load or store of the body that faults
// is not covered. These two routines are that call. They live in their own
// translation unit, the images are linked without link-time optimisation, and
// the build passes -fno-builtin, so memcpy stays a call into the kernel: a
// fault anywhere in the copy unwinds into the caller's guard.
#include "platform/guard.h"
#include "platform/kernel.h"

__attribute__((noinline)) VOID NTAPI ForeignRead(PVOID Destination, FOREIGN_ADDRESS Source,
                                                 SIZE_T Length) {
    memcpy(Destination, ForeignRawAddress(Source), Length);
}

__attribute__((noinline)) VOID NTAPI ForeignWrite(FOREIGN_ADDRESS Destination, const VOID* Source,
                                                  SIZE_T Length) {
    memcpy(ForeignRawAddress(Destination), Source, Length);
}
