// Foreign memory and the structured-exception guard.
//
// Foreign memory is memory the driver does not own: a client's buffer, the
// parameters of a notification. On the 32-bit target a guard catches a fault
// only inside a call made from the guarded body, never at an inline load or
// store of the body itself. So foreign memory reaches driver code only as a
// FOREIGN_ADDRESS, which cannot be dereferenced; ForeignRead and ForeignWrite,
// which are out-of-line calls in every build, are the only ways to touch it.
//
// The guard:
//
//     GUARD_TRY(Guard)
//         ... body: may fault or raise ...
//     GUARD_EXCEPT(Guard, Code)
//         ... handler: Code is the exception code ...
//     GUARD_END(Guard)
//
// The body must not leave by return, goto or break, and holds no object with a
// destructor. A local written in the body and read after a fault must be
// declared volatile (in the user-mode kernel the guard is sigsetjmp-based).
#pragma once

#include "basetypes.h"

typedef struct _FOREIGN_ADDRESS {
    ULONG_PTR Value;
} FOREIGN_ADDRESS;

inline FOREIGN_ADDRESS ForeignAddress(const volatile void* Pointer) {
    FOREIGN_ADDRESS Address = {(ULONG_PTR)Pointer};
    return Address;
}

inline FOREIGN_ADDRESS ForeignOffset(FOREIGN_ADDRESS Base, SIZE_T Offset) {
    FOREIGN_ADDRESS Address = {Base.Value + Offset};
    return Address;
}

inline BOOLEAN ForeignIsNull(FOREIGN_ADDRESS Address) { return Address.Value == 0; }

// The address as a plain pointer, for kernel routines that take an address
// without the driver touching it (ProbeForWrite, MmIsAddressValid).
inline PVOID ForeignRawAddress(FOREIGN_ADDRESS Address) { return (PVOID)Address.Value; }

// Copy Length bytes from foreign memory into driver-owned memory, and back.
NTKERNELAPI VOID NTAPI ForeignRead(PVOID Destination, FOREIGN_ADDRESS Source, SIZE_T Length);
NTKERNELAPI VOID NTAPI ForeignWrite(FOREIGN_ADDRESS Destination, const VOID* Source, SIZE_T Length);

#if defined(QUORVEL_NT)

#define GUARD_TRY(Guard) __try {
#define GUARD_EXCEPT(Guard, Code) \
    }                             \
    __except (1) {                \
        const NTSTATUS Code = (NTSTATUS)_exception_code();
#define GUARD_END(Guard) }

#else

#include <setjmp.h>

typedef struct _GUARD_FRAME {
    sigjmp_buf Context;
    struct _GUARD_FRAME* Previous;
    NTSTATUS ExceptionCode;
    KIRQL Irql;
    ULONG SpinLocksHeld;
} GUARD_FRAME;

// The user-mode kernel keeps a per-thread stack of frames. GuardPush links the
// frame on top and returns its jump context; GuardPop unlinks it when the body
// ends normally. A fault or a raised exception unlinks it and resumes at the
// handler with the frame's ExceptionCode set.
NTKERNELAPI GUARD_FRAME* GuardPush(GUARD_FRAME* Frame);
NTKERNELAPI VOID GuardPop(GUARD_FRAME* Frame);

#define GUARD_TRY(Guard) \
    GUARD_FRAME Guard;   \
    if (sigsetjmp(GuardPush(&Guard)->Context, 0) == 0) {
#define GUARD_EXCEPT(Guard, Code) \
    GuardPop(&Guard);             \
    }                             \
    else {                        \
        const NTSTATUS Code = Guard.ExceptionCode;
#define GUARD_END(Guard) }

#endif
