// The exception dispatcher for image code: a raised status or a fault walks
// the fs:[0] chain, innermost registration first, interleaved by stack
// address with the compiled-in drivers' guard frames, as the x86 kernel walks
// it. A fault is not dispatched inside the signal handler: the handler moves
// the interrupted thread onto the dispatcher, with the exception record and
// the context below the faulting stack pointer, and returns.
#include "platform/sim/seh/internal.h"

#if defined(__i386__) && defined(__linux__)

#include <sys/ucontext.h>

#include <cstdio>
#include <cstring>

#include "platform/sim/executive/internal.h"
#include "platform/sim/executive/threadstate.h"
#include "platform/sim/verifier/internal.h"

namespace sim::seh {
namespace detail {
namespace {

constexpr uint32_t kStatusAccessViolation = 0xC0000005;
constexpr uint32_t kStatusNoncontinuable = 0xC0000025;
constexpr uint32_t kStatusInvalidDisposition = 0xC0000026;
constexpr uint32_t kStatusUnwind = 0xC0000027;
constexpr uint32_t kStatusBadStack = 0xC0000028;
constexpr uint32_t kStatusBreakpoint = 0x80000003;
constexpr uint32_t kStatusSingleStep = 0x80000004;
constexpr uint32_t kStatusIllegalInstruction = 0xC000001D;
constexpr uint32_t kStatusPrivilegedInstruction = 0xC0000096;
constexpr uint32_t kStatusIntegerDivideByZero = 0xC0000094;
constexpr uint32_t kStatusIntegerOverflow = 0xC0000095;
constexpr uint32_t kStatusFloatDivideByZero = 0xC000008E;
constexpr uint32_t kStatusFloatInexactResult = 0xC000008F;
constexpr uint32_t kStatusFloatInvalidOperation = 0xC0000090;
constexpr uint32_t kStatusFloatOverflow = 0xC0000091;
constexpr uint32_t kStatusFloatUnderflow = 0xC0000093;
constexpr uint32_t kStatusArrayBoundsExceeded = 0xC000008C;

// The kernel's exception code for a trap the host delivers as a signal.
uint32_t ExceptionCodeOf(int signal, int code) {
    switch (signal) {
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV:
                    return kStatusIntegerDivideByZero;
                case FPE_INTOVF:
                    return kStatusIntegerOverflow;
                case FPE_FLTDIV:
                    return kStatusFloatDivideByZero;
                case FPE_FLTOVF:
                    return kStatusFloatOverflow;
                case FPE_FLTUND:
                    return kStatusFloatUnderflow;
                case FPE_FLTRES:
                    return kStatusFloatInexactResult;
                case FPE_FLTSUB:
                    return kStatusArrayBoundsExceeded;
                default:
                    return kStatusFloatInvalidOperation;
            }
        case SIGILL:
            return code == ILL_PRVOPC || code == ILL_PRVREG ? kStatusPrivilegedInstruction
                                                            : kStatusIllegalInstruction;
        case SIGTRAP:
            return code == TRAP_TRACE || code == TRAP_HWBKPT ? kStatusSingleStep
                                                             : kStatusBreakpoint;
        default:
            return kStatusAccessViolation;
    }
}

// Room left below the faulting stack pointer, and below the signal handler's
// own frame when it runs on the same stack: the signal frame lies between.
constexpr uintptr_t kBelowFault = 128;
constexpr uintptr_t kBelowHandler = 2048;
constexpr uintptr_t kSameStack = 256 * 1024;
// What a dispatch must leave of the stack, for the signal frame of the next
// fault and the handlers it calls.
constexpr uintptr_t kStackReserve = 64 * 1024;

thread_local int t_inFaultHandler = 0;

using FrameHandler = int32_t (*)(ExceptionRecord*, void* establisherFrame, Context*,
                                 void* dispatcherContext);

uint32_t Address(const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

[[noreturn]] void Unhandled(const ExceptionRecord& record) {
    uintptr_t offset = 0;
    if (const char* image = ImageAt(record.ExceptionAddress, &offset)) {
        std::fprintf(stderr, "unhandled exception 0x%08X at %s+0x%x\n",
                     (unsigned)record.ExceptionCode, image, (unsigned)offset);
    } else {
        std::fprintf(stderr, "unhandled exception 0x%08X at 0x%08x\n",
                     (unsigned)record.ExceptionCode, (unsigned)record.ExceptionAddress);
    }
    // KMODE_EXCEPTION_NOT_HANDLED: code, address, and the first two
    // parameters (for an access violation: write or read, and the address).
    BugCheck(0x1E, record.ExceptionCode, record.ExceptionAddress, record.ExceptionInformation[0],
             record.ExceptionInformation[1]);
}

// An exception raised in the handling of another one.
[[noreturn]] void RaiseNested(uint32_t code, ExceptionRecord* cause, Context* context) {
    ExceptionRecord record{};
    record.ExceptionCode = code;
    record.ExceptionFlags = kNoncontinuable;
    record.ExceptionRecord = Address(cause);
    record.ExceptionAddress = cause->ExceptionAddress;
    Dispatch(&record, context);
}

// The dispatcher's own registration around each handler it calls: an
// exception raised while the handler runs (a filter that faults) reaches it
// first, and is told which frame the handler was called for, so that the
// frames up to that one see it as nested.
struct NestedRegistration {
    Registration Link;
    uint32_t Establisher;
};

int32_t NestedHandler(ExceptionRecord* record, void* frame, Context*, void* dispatcherContext) {
    if (record->ExceptionFlags & (kUnwinding | kExitUnwind)) return kContinueSearch;
    *static_cast<uint32_t*>(dispatcherContext) =
        static_cast<const NestedRegistration*>(frame)->Establisher;
    return kNestedException;
}

[[noreturn]] void Resume(Context* context) {
    if ((context->ContextFlags & kContextExtendedRegisters) == kContextExtendedRegisters &&
        Address(context->ExtendedRegisters) % 16 != 0) {
        VerifierStop("exception dispatch", "a context to resume with a misaligned register save");
    }
    qv_seh_resume(context);
}

}  // namespace

int32_t CallHandler(uint32_t registration, ExceptionRecord* record, Context* context,
                    uint32_t* dispatcherContext) {
    uint32_t ignored = 0;
    const auto handler = reinterpret_cast<FrameHandler>(
        reinterpret_cast<const Registration*>(registration)->Handler);
    return handler(record, reinterpret_cast<void*>(registration), context,
                   dispatcherContext != nullptr ? dispatcherContext : &ignored);
}

void UnwindBelow(uintptr_t stopAt, Context* context) {
    ThreadBlock* block = CurrentBlock();
    ExceptionRecord unwind{};
    unwind.ExceptionCode = kStatusUnwind;
    unwind.ExceptionFlags = kUnwinding | (stopAt == kEndOfList ? kExitUnwind : 0);
    unwind.ExceptionAddress = Address(__builtin_return_address(0));
    uint32_t registration = block->ExceptionList;
    while (registration < stopAt) {
        if (!RegistrationValid(*block, registration)) {
            unwind.ExceptionCode = kStatusBadStack;
            unwind.ExceptionFlags |= kStackInvalid;
            Unhandled(unwind);
        }
        if (CallHandler(registration, &unwind, context) != kContinueSearch) {
            // A collided unwind (an unwind started by a handler of this one)
            // is beyond what image code here does.
            unwind.ExceptionCode = kStatusInvalidDisposition;
            Unhandled(unwind);
        }
        registration = reinterpret_cast<const Registration*>(registration)->Next;
        block->ExceptionList = registration;
    }
    // Guard frames between lose their stack with the frames around them.
    sim::detail::ThreadState& thread = sim::detail::CurrentThread();
    while (thread.GuardTop != nullptr && reinterpret_cast<uintptr_t>(thread.GuardTop) < stopAt) {
        thread.GuardTop = thread.GuardTop->Previous;
    }
}

void RequireStateForHandler() {
    const sim::detail::ThreadState& thread = sim::detail::CurrentThread();
    if (thread.SpinLocksHeld != thread.DriverEntrySpinLocks) {
        VerifierStop("exception while holding a spin lock",
                     "an image frame's handler under a lock");
    }
}

void Dispatch(ExceptionRecord* record, Context* context) {
    ThreadBlock* block = CurrentBlock();
    sim::detail::ThreadState& thread = sim::detail::CurrentThread();
    uint32_t registration = block == nullptr ? kEndOfList : block->ExceptionList;
    uint32_t nestedFrame = 0;
    for (;;) {
        // The guard frame is inside this registration (the list's end lies
        // above every address): the guard gets the exception, after the
        // registrations inside it are unwound.
        GUARD_FRAME* guard = thread.GuardTop;
        if (guard != nullptr && registration > reinterpret_cast<uintptr_t>(guard)) {
            if (block != nullptr) UnwindBelow(reinterpret_cast<uintptr_t>(guard), context);
            sim::detail::UnwindToGuard(static_cast<NTSTATUS>(record->ExceptionCode));
        }
        if (registration == kEndOfList) Unhandled(*record);
        if (!RegistrationValid(*block, registration)) {
            record->ExceptionFlags |= kStackInvalid;
            Unhandled(*record);
        }
        NestedRegistration around{
            {block->ExceptionList, Address(reinterpret_cast<void*>(&NestedHandler))}, registration};
        block->ExceptionList = Address(&around);
        uint32_t dispatcherContext = 0;
        const int32_t disposition = CallHandler(registration, record, context, &dispatcherContext);
        block->ExceptionList = around.Link.Next;
        if (registration == nestedFrame) {
            record->ExceptionFlags &= ~kNestedCall;
            nestedFrame = 0;
        }
        switch (disposition) {
            case kContinueExecution:
                if (record->ExceptionFlags & kNoncontinuable) {
                    RaiseNested(kStatusNoncontinuable, record, context);
                }
                Resume(context);
            case kContinueSearch:
                break;
            case kNestedException:
                // Raised in the handling of an exception whose dispatch
                // called the frame dispatcherContext names: the frames up to
                // it are called with the nested flag.
                record->ExceptionFlags |= kNestedCall;
                if (dispatcherContext > nestedFrame) nestedFrame = dispatcherContext;
                break;
            default:
                // Collided unwinds are not made here.
                RaiseNested(kStatusInvalidDisposition, record, context);
        }
        registration = reinterpret_cast<const Registration*>(registration)->Next;
    }
}

}  // namespace detail

using detail::Address;

bool RaiseGoesToImageFrames() {
    const uint32_t head = ExceptionListHead();
    if (head == kEndOfList) return false;
    const GUARD_FRAME* guard = sim::detail::CurrentThread().GuardTop;
    return guard == nullptr || head < reinterpret_cast<uintptr_t>(guard);
}

void RaiseStatus(uint32_t code) {
    ExceptionRecord record{};
    record.ExceptionCode = code;
    record.ExceptionFlags = kNoncontinuable;
    record.ExceptionAddress = Address(__builtin_return_address(0));
    Context context{};
    context.ContextFlags = kContextControl;
    context.Eip = record.ExceptionAddress;
    context.Ebp = Address(__builtin_frame_address(0));
    context.Esp = context.Ebp + 8;
    detail::Dispatch(&record, &context);
}

bool InFaultHandler() { return detail::t_inFaultHandler != 0; }

bool RedirectFault(int signal, siginfo_t* info, void* userContext) {
    detail::ThreadBlock* block = detail::CurrentBlock();
    if (block == nullptr) return false;
    auto* uc = static_cast<ucontext_t*>(userContext);
    greg_t* registers = uc->uc_mcontext.gregs;
    const uint32_t eip = static_cast<uint32_t>(registers[REG_EIP]);
    uintptr_t offset = 0;
    const bool inImage = detail::ImageAt(eip, &offset) != nullptr;
    if (!inImage && !RaiseGoesToImageFrames()) return false;
    ++detail::t_inFaultHandler;

    // The dispatch's frame: context (its register save 16-byte aligned),
    // record, then the arguments as a call would leave them.
    const uint32_t esp = static_cast<uint32_t>(registers[REG_ESP]);
    uintptr_t top = esp - detail::kBelowFault;
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    stack_t alternate{};
    const bool onAlternate =
        sigaltstack(nullptr, &alternate) == 0 && (alternate.ss_flags & SS_ONSTACK);
    if (!onAlternate && here < esp && esp - here < detail::kSameStack &&
        here - detail::kBelowHandler < top) {
        top = here - detail::kBelowHandler;
    }
    uintptr_t contextAddress = top - sizeof(Context);
    contextAddress = ((contextAddress + offsetof(Context, ExtendedRegisters)) & ~uintptr_t{15}) -
                     offsetof(Context, ExtendedRegisters);
    const uintptr_t recordAddress = (contextAddress - sizeof(ExceptionRecord)) & ~uintptr_t{15};
    const uintptr_t arguments = (recordAddress - 16) & ~uintptr_t{15};
    const uintptr_t stackPointer = arguments - 4;
    if (esp < block->StackLimit + detail::kStackReserve ||
        stackPointer < block->StackLimit + detail::kStackReserve) {
        // The stack is used up (driver code that recursed too deep, or
        // faults within faults: a filter that faults itself): the real
        // kernel's double fault.
        BugCheck(0x7F, 8);  // UNEXPECTED_KERNEL_MODE_TRAP, EXCEPTION_DOUBLE_FAULT
    }

    auto* context = reinterpret_cast<Context*>(contextAddress);
    std::memset(context, 0, sizeof *context);
    context->ContextFlags =
        kContextControl | kContextInteger | kContextSegments | kContextExtendedRegisters;
    context->SegGs = static_cast<uint32_t>(registers[REG_GS]) & 0xFFFF;
    context->SegFs = static_cast<uint32_t>(registers[REG_FS]) & 0xFFFF;
    context->SegEs = static_cast<uint32_t>(registers[REG_ES]) & 0xFFFF;
    context->SegDs = static_cast<uint32_t>(registers[REG_DS]) & 0xFFFF;
    context->Edi = static_cast<uint32_t>(registers[REG_EDI]);
    context->Esi = static_cast<uint32_t>(registers[REG_ESI]);
    context->Ebx = static_cast<uint32_t>(registers[REG_EBX]);
    context->Edx = static_cast<uint32_t>(registers[REG_EDX]);
    context->Ecx = static_cast<uint32_t>(registers[REG_ECX]);
    context->Eax = static_cast<uint32_t>(registers[REG_EAX]);
    context->Ebp = static_cast<uint32_t>(registers[REG_EBP]);
    context->Eip = eip;
    context->SegCs = static_cast<uint32_t>(registers[REG_CS]) & 0xFFFF;
    context->EFlags = static_cast<uint32_t>(registers[REG_EFL]);
    context->Esp = esp;
    context->SegSs = static_cast<uint32_t>(registers[REG_SS]) & 0xFFFF;

    auto* record = reinterpret_cast<ExceptionRecord*>(recordAddress);
    std::memset(record, 0, sizeof *record);
    record->ExceptionCode = detail::ExceptionCodeOf(signal, info->si_code);
    record->ExceptionAddress = eip;
    if (record->ExceptionCode == detail::kStatusAccessViolation) {
        record->NumberParameters = 2;
        const uint32_t faultAddress = Address(info->si_addr);
        // 0 read, 1 write, 8 execution (the page error code's write bit).
        record->ExceptionInformation[0] =
            faultAddress == eip ? 8 : ((registers[REG_ERR] & 2) != 0 ? 1 : 0);
        record->ExceptionInformation[1] = faultAddress;
    } else if (record->ExceptionCode == detail::kStatusBreakpoint && info->si_code == SI_KERNEL) {
        // The trap leaves eip after the int3; the kernel reports (and
        // resumes at) the instruction itself.
        record->ExceptionAddress = eip - 1;
        context->Eip = eip - 1;
        record->NumberParameters = 1;  // BREAKPOINT_BREAK
    }

    auto* frame = reinterpret_cast<uint32_t*>(stackPointer);
    frame[0] = 0;  // no return
    frame[1] = Address(record);
    frame[2] = Address(context);
    registers[REG_ESP] = static_cast<greg_t>(stackPointer);
    registers[REG_EIP] = static_cast<greg_t>(Address(reinterpret_cast<void*>(&qv_seh_fault_entry)));
    // The dispatcher is entered as a function: direction flag clear, no
    // trap or alignment check.
    registers[REG_EFL] &= ~static_cast<greg_t>(0x40500);
    --detail::t_inFaultHandler;
    return true;
}

}  // namespace sim::seh

void qv_seh_dispatch_fault(sim::seh::ExceptionRecord* record, sim::seh::Context* context) {
    sim::seh::detail::Dispatch(record, context);
}

#endif
