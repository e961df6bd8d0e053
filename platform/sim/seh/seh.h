// Structured exception handling for code loaded from kernel images (the
// 32-bit build only): a thread information block reachable through %fs for
// every thread that runs image code, the dispatcher that walks the fs:[0]
// chain for raised exceptions and for faults, and the frame handler that the
// images import as _except_handler3. The compiled-in drivers keep the guard
// of platform/guard.h; these routines serve the image loader.
#pragma once

#include <signal.h>

#include <cstdint>

namespace sim::seh {

// Whether this build can run image code at all (an i386 Linux build).
bool Supported();

// Gives the calling thread a thread information block at %fs, its exception
// list (fs:[0]) empty, if it has none yet. Cheap once it has one. The kernel
// calls it wherever it enters driver code.
void EnsureThreadBlock();

// The code of a mapped image, so that the dispatcher knows a fault there, and
// so that reports can name the image. Removed before the image is unmapped.
void AddImageRange(uintptr_t begin, uintptr_t end, const char* imageName);
void RemoveImageRange(uintptr_t begin, uintptr_t end);

// The address bound to the images' import _except_handler3 (cdecl, as the
// compiler's frames expect).
void* ExceptHandler3Address();

// ------------------------------------------------------------ x86 layouts

// The end of the exception list.
inline constexpr uint32_t kEndOfList = 0xFFFFFFFF;

// ExceptionFlags.
inline constexpr uint32_t kNoncontinuable = 0x01;
inline constexpr uint32_t kUnwinding = 0x02;
inline constexpr uint32_t kExitUnwind = 0x04;
inline constexpr uint32_t kStackInvalid = 0x08;
inline constexpr uint32_t kNestedCall = 0x10;
inline constexpr uint32_t kTargetUnwind = 0x20;

// What a frame handler answers.
enum Disposition : int32_t {
    kContinueExecution = 0,
    kContinueSearch = 1,
    kNestedException = 2,
    kCollidedUnwind = 3,
};

// What a __except filter answers.
inline constexpr int32_t kExecuteHandler = 1;
inline constexpr int32_t kFilterContinueSearch = 0;
inline constexpr int32_t kFilterContinueExecution = -1;

struct ExceptionRecord {
    uint32_t ExceptionCode;
    uint32_t ExceptionFlags;
    uint32_t ExceptionRecord;  // the record this one was raised in the handling of
    uint32_t ExceptionAddress;
    uint32_t NumberParameters;
    uint32_t ExceptionInformation[15];
};
static_assert(sizeof(ExceptionRecord) == 80);

// The x86 register context: control, integer and segment registers, the x87
// save area and the fxsave image of the floating-point and SSE state.
struct Context {
    uint32_t ContextFlags;
    uint32_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
    uint8_t FloatSave[112];
    uint32_t SegGs, SegFs, SegEs, SegDs;
    uint32_t Edi, Esi, Ebx, Edx, Ecx, Eax;
    uint32_t Ebp, Eip, SegCs, EFlags, Esp, SegSs;
    uint8_t ExtendedRegisters[512];
};
static_assert(sizeof(Context) == 0x2CC);
inline constexpr uint32_t kContextControl = 0x10001;
inline constexpr uint32_t kContextInteger = 0x10002;
inline constexpr uint32_t kContextSegments = 0x10004;
inline constexpr uint32_t kContextExtendedRegisters = 0x10020;

struct ExceptionPointers {
    uint32_t ExceptionRecord;  // ExceptionRecord*
    uint32_t ContextRecord;    // Context*
};

// One registration of the fs:[0] chain, as it lies on the stack.
struct Registration {
    uint32_t Next;
    uint32_t Handler;
};

// The registration of a __try frame run by _except_handler3, and its scope
// table. The frame function's ebp, as filters and handlers see it, is the
// registration + 16; below the registration lie the exception-pointers slot
// (registration - 4) and the saved esp (registration - 8).
struct ScopeEntry {
    int32_t EnclosingLevel;
    uint32_t Filter;   // null for a __finally
    uint32_t Handler;  // the __except block, or the __finally routine
};
struct TryRegistration {
    Registration Link;
    uint32_t ScopeTable;  // const ScopeEntry*
    int32_t TryLevel;     // -1: outside every __try of the frame
};
inline constexpr int32_t kOutsideTry = -1;
inline constexpr uint32_t kFrameEbpOffset = 16;

// ------------------------------------------------------------ kernel seams

// The head of the calling thread's exception list (kEndOfList when it has no
// thread block or no registration).
uint32_t ExceptionListHead();

// Whether an exception raised now must go through the exception list: the
// thread has a registration that lies inside the innermost guard frame, or
// no guard frame at all.
bool RaiseGoesToImageFrames();
// Raises a noncontinuable exception with the code, dispatched through the
// exception list and the guard frames, innermost first.
[[noreturn]] void RaiseStatus(uint32_t code);

// Called first by the kernel's fault handler: true when it rewrote the
// interrupted context so that the fault is dispatched on the thread's own
// stack once the handler returns (a fault in image code, or one under an
// image frame innermost); false leaves the fault to the guard as before.
// Access faults (SIGSEGV, SIGBUS), divide errors and other arithmetic traps
// (SIGFPE), invalid opcodes (SIGILL) and breakpoints or single steps
// (SIGTRAP) each get the kernel's exception code. The handler runs on an
// alternate signal stack (given with the thread block), so that a stack
// overflow in driver code is the kernel's double fault, not a dead process.
bool RedirectFault(int signal, siginfo_t* info, void* userContext);

// Whether the calling thread is inside the kernel's fault handler right now:
// exception handlers never are.
bool InFaultHandler();

}  // namespace sim::seh
