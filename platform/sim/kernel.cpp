// The user-mode kernel as a whole: the thread's process, and reset.
#include "platform/sim/executive/threadstate.h"

namespace sim {

ULONG CurrentProcessId() { return detail::CurrentThread().ProcessId; }

void SetCurrentProcessId(ULONG processId) { detail::CurrentThread().ProcessId = processId; }

void ResetKernel() {
    WaitForDpcs();
    detail::ResetRegistry();
    detail::ResetProcesses();
    detail::ResetObjects();
    detail::ResetTimers();
    detail::ResetPool();
    detail::ResetClock();
    detail::ResetDebugOutput();
}

}  // namespace sim

HANDLE NTAPI PsGetCurrentProcessId(VOID) {
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(sim::CurrentProcessId()));
}
