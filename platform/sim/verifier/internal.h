// The verifier's seams: the IRQL and spin locks of the calling thread, the
// checks kernel routines make of them, the wrapper of every call into a
// driver, and the faults tests put on kernel routines.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "platform/sim/kernel_internal.h"
#include "platform/sim/verifier/irqltable.h"

namespace sim::detail {

// Wraps every call from the kernel into a driver routine: the thread counts as
// executing in that driver (and has a thread block for image code), and on
// return the verifier checks that the routine gave back every spin lock, the
// IRQL it was entered at and the exception registrations it linked.
class DriverCall {
public:
    DriverCall(DriverRecord* driver, const char* routine);
    ~DriverCall();
    DriverCall(const DriverCall&) = delete;
    DriverCall& operator=(const DriverCall&) = delete;

private:
    DriverRecord* previous_;
    const char* routine_;
    KIRQL irql_;
    unsigned locks_;
    unsigned entryLocks_;
    uint32_t exceptionList_;
};

KIRQL CurrentIrql();
void SetCurrentIrql(KIRQL irql);
unsigned SpinLocksHeld();

// Verifier checks for routines that may not run under a spin lock
// (allocation, free, probe, copy to user memory).
void RequireNoSpinLock(const char* routine);
// The check every kernel routine makes on entry: the calling thread's IRQL is
// at most the routine's documented highest (irqltable.h).
void RequireDocumentedIrql(IrqlRoutine routine);
// What sim::test::SetRoutineCallHook installed, or null.
using RoutineCallHook = std::function<void(std::string_view routine, unsigned spinLocksHeld)>;
extern std::atomic<const RoutineCallHook*> g_routineCallHook;
// The same for the user-mode kernel's own entry points, which stand for
// calls from user mode or from the system's threads: at PASSIVE_LEVEL.
void RequirePassiveCaller(const char* entry);

// Faults a test put on kernel routines (sim::FailRoutine): true, with the
// status to fail with, when the routine named must fail now.
bool RoutineFault(const char* routine, NTSTATUS* status);

}  // namespace sim::detail
