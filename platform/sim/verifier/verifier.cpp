// The verifier: per-thread IRQL and lock accounting, and the stop that ends a
// test when a driver breaks a kernel rule.
#include <cstdio>
#include <cstdlib>

#include "platform/sim/executive/threadstate.h"
#include "platform/sim/seh/seh.h"
#include "platform/sim/verifier/internal.h"

namespace sim {

void VerifierStop(const char* rule, const std::string& detail) {
    std::fprintf(stderr, "VERIFIER STOP: %s: %s\n", rule, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    std::fprintf(stderr, "BUGCHECK 0x%08X (0x%llx, 0x%llx, 0x%llx, 0x%llx)\n", (unsigned)code,
                 (unsigned long long)p1, (unsigned long long)p2, (unsigned long long)p3,
                 (unsigned long long)p4);
    std::fflush(stderr);
    std::abort();
}

}  // namespace sim

namespace sim::detail {

ThreadState& CurrentThread() {
    thread_local ThreadState state;
    return state;
}

DriverRecord* CurrentDriver() { return CurrentThread().Driver; }

KIRQL CurrentIrql() { return CurrentThread().Irql; }

void SetCurrentIrql(KIRQL irql) { CurrentThread().Irql = irql; }

unsigned SpinLocksHeld() { return CurrentThread().SpinLocksHeld; }

void RequireNoSpinLock(const char* routine) {
    if (CurrentThread().SpinLocksHeld != 0) {
        VerifierStop("called while holding a spin lock", routine);
    }
}

namespace {

[[noreturn]] void StopAtIrql(std::string_view routine, KIRQL irql, KIRQL level) {
    VerifierStop("called at too high an IRQL", std::string(routine) + " at IRQL " +
                                                   std::to_string(irql) + ", allowed up to " +
                                                   std::to_string(level));
}

}  // namespace

std::atomic<const RoutineCallHook*> g_routineCallHook{nullptr};

void RequireDocumentedIrql(IrqlRoutine routine) {
    const IrqlRule& rule = routine.Rule();
    const ThreadState& thread = CurrentThread();
    if (thread.Irql > rule.Highest) StopAtIrql(rule.Routine, thread.Irql, rule.Highest);
    if (const RoutineCallHook* hook = g_routineCallHook.load(std::memory_order_acquire)) {
        (*hook)(rule.Routine, thread.SpinLocksHeld);
    }
}

void RequirePassiveCaller(const char* entry) {
    const KIRQL irql = CurrentThread().Irql;
    if (irql > PASSIVE_LEVEL) StopAtIrql(entry, irql, PASSIVE_LEVEL);
}

DriverCall::DriverCall(DriverRecord* driver, const char* routine) : routine_(routine) {
    ThreadState& thread = CurrentThread();
    previous_ = thread.Driver;
    irql_ = thread.Irql;
    locks_ = thread.SpinLocksHeld;
    entryLocks_ = thread.DriverEntrySpinLocks;
    thread.DriverEntrySpinLocks = thread.SpinLocksHeld;
    thread.Driver = driver;
    seh::EnsureThreadBlock();
    exceptionList_ = seh::ExceptionListHead();
}

DriverCall::~DriverCall() {
    ThreadState& thread = CurrentThread();
    if (thread.SpinLocksHeld != locks_) {
        VerifierStop("returned to the kernel holding a spin lock", routine_);
    }
    if (thread.Irql != irql_) {
        VerifierStop("returned to the kernel at another IRQL",
                     std::string(routine_) + " entered at " + std::to_string(irql_) +
                         ", returned at " + std::to_string(thread.Irql));
    }
    if (seh::ExceptionListHead() != exceptionList_) {
        VerifierStop("returned to the kernel with its exception registrations linked", routine_);
    }
    thread.DriverEntrySpinLocks = entryLocks_;
    thread.Driver = previous_;
}

}  // namespace sim::detail
