// The structured-exception guard of the user-mode kernel: a per-thread stack
// of frames entered both by raised exceptions (ExRaiseStatus, the probe) and
// by real memory faults inside the guarded code.
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <mutex>

#include "platform/sim/executive/internal.h"
#include "platform/sim/executive/threadstate.h"
#include "platform/sim/seh/seh.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

// The traps the fault handler takes: access faults (which the guard catches
// too), and the others image code can raise (divide errors, invalid
// opcodes, breakpoints), dispatched only to image frames.
constexpr int kTraps[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
struct sigaction g_previous[sizeof kTraps / sizeof kTraps[0]];

struct sigaction& PreviousOf(int signal) {
    size_t i = 0;
    while (kTraps[i] != signal) ++i;
    return g_previous[i];
}

[[noreturn]] void Unwind(NTSTATUS code) {
    ThreadState& thread = CurrentThread();
    GUARD_FRAME* frame = thread.GuardTop;
    if (frame == nullptr) {
        BugCheck(0x1E, static_cast<ULONG>(code));  // KMODE_EXCEPTION_NOT_HANDLED
    }
    if (thread.SpinLocksHeld != frame->SpinLocksHeld) {
        VerifierStop("exception while holding a spin lock", "guarded code faulted under a lock");
    }
    thread.GuardTop = frame->Previous;
    thread.Irql = frame->Irql;
    frame->ExceptionCode = code;
    siglongjmp(frame->Context, 1);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    // A fault in image code, or under an image's frame innermost, is
    // dispatched through the exception list once this handler returns.
    if (sim::seh::RedirectFault(signal, info, context)) return;
    const bool accessFault = signal == SIGSEGV || signal == SIGBUS;
    if (accessFault && CurrentThread().GuardTop != nullptr) {
        // Whoever delivered the signal may have blocked it for the handler's
        // run (a sanitizer's wrapper does); leaving by siglongjmp would keep
        // it blocked, and the next fault would kill the process.
        sigset_t faults;
        sigemptyset(&faults);
        sigaddset(&faults, SIGSEGV);
        sigaddset(&faults, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
        Unwind(STATUS_ACCESS_VIOLATION);
    }
    // Not inside a guard: a real crash. Hand it to whoever handled it before
    // (the default action, or a sanitizer's report) by faulting again.
    const struct sigaction& previous = PreviousOf(signal);
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, info, context);
            return;
        }
    }
    sigaction(signal, &previous, nullptr);
    // A breakpoint trap does not come again when the instruction after it
    // runs: it is raised anew.
    if (signal == SIGTRAP) raise(SIGTRAP);
}

}  // namespace

void InstallFaultHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = OnFault;
        // No mask change: the handler leaves by siglongjmp, and the guard's
        // sigsetjmp does not save the mask (it would cost a system call).
        // On the thread's alternate stack where it has one (threads that
        // run image code do).
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < sizeof kTraps / sizeof kTraps[0]; ++i) {
            sigaction(kTraps[i], &action, &g_previous[i]);
        }
    });
}

void UnwindToGuard(NTSTATUS code) { Unwind(code); }

[[noreturn]] void RaiseException(NTSTATUS code) {
    if (sim::seh::RaiseGoesToImageFrames()) sim::seh::RaiseStatus(static_cast<uint32_t>(code));
    Unwind(code);
}

}  // namespace sim::detail

using sim::detail::CurrentThread;

GUARD_FRAME* GuardPush(GUARD_FRAME* Frame) {
    sim::detail::RequireDocumentedIrql("GuardPush");
    static const bool installed = (sim::detail::InstallFaultHandler(), true);
    (void)installed;
    sim::detail::ThreadState& thread = CurrentThread();
    Frame->Previous = thread.GuardTop;
    Frame->ExceptionCode = STATUS_SUCCESS;
    Frame->Irql = thread.Irql;
    Frame->SpinLocksHeld = thread.SpinLocksHeld;
    thread.GuardTop = Frame;
    return Frame;
}

VOID GuardPop(GUARD_FRAME* Frame) {
    sim::detail::RequireDocumentedIrql("GuardPop");
    sim::detail::ThreadState& thread = CurrentThread();
    if (thread.GuardTop != Frame) {
        sim::VerifierStop("guard frames out of order", "a guarded body left without its end");
    }
    thread.GuardTop = Frame->Previous;
}

VOID NTAPI ExRaiseStatus(NTSTATUS Status) {
    sim::detail::RequireDocumentedIrql("ExRaiseStatus");
    sim::detail::RaiseException(Status);
}

namespace {

// Byte copy the sanitizers do not intercept: foreign memory may be wild by
// design (null included), and the fault must reach the guard, not a
// sanitizer report. clang announces no sanitizer: its builds say so in
// QUORVEL_SANITIZED.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QUORVEL_SANITIZED)
__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) void CopyUnchecked(
    volatile unsigned char* destination, const volatile unsigned char* source, SIZE_T length) {
    for (SIZE_T i = 0; i < length; ++i) destination[i] = source[i];
}
#else
void CopyUnchecked(unsigned char* destination, const unsigned char* source, SIZE_T length) {
    std::memcpy(destination, source, length);
}
#endif

}  // namespace

VOID NTAPI ForeignRead(PVOID Destination, FOREIGN_ADDRESS Source, SIZE_T Length) {
    sim::detail::RequireDocumentedIrql("ForeignRead");
    CopyUnchecked(static_cast<unsigned char*>(Destination),
                  reinterpret_cast<const unsigned char*>(Source.Value), Length);
}

VOID NTAPI ForeignWrite(FOREIGN_ADDRESS Destination, const VOID* Source, SIZE_T Length) {
    // Under a spin lock the lock is the fault to report, not the IRQL it raised.
    sim::detail::RequireNoSpinLock("ForeignWrite (copy to user memory)");
    sim::detail::RequireDocumentedIrql("ForeignWrite");
    CopyUnchecked(reinterpret_cast<unsigned char*>(Destination.Value),
                  static_cast<const unsigned char*>(Source), Length);
}
