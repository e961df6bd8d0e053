// The user-mode kernel as a whole: the thread's process, and reset.
#include <string>
#include <vector>

#include "platform/sim/executive/internal.h"
#include "platform/sim/executive/threadstate.h"
#include "platform/sim/io/usermemory.h"
#include "platform/sim/loader/internal.h"
#include "platform/sim/objects/internal.h"
#include "platform/sim/processes/internal.h"
#include "platform/sim/registry/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim {
namespace {

// Drivers whose entry routine failed count as well, until UnloadDriver has been called for them.
void RequireNoDriverLoaded() {
    const std::vector<std::u16string> live = detail::LiveDriverNames();
    if (live.empty()) return;
    std::string names;
    for (const std::u16string& name : live) {
        names += (names.empty() ? "" : ", ") + detail::Narrow(name);
    }
    VerifierStop("kernel reset while drivers are loaded", names);
}

}  // namespace

// Kept per thread, so changing it does not affect what other threads see.
ULONG CurrentProcessId() { return detail::CurrentThread().ProcessId; }

void SetCurrentProcessId(ULONG processId) { detail::CurrentThread().ProcessId = processId; }

// Waits for DPCs before any state is taken away. Registry and processes are reset before the
// driver check, the rest after it, so callbacks, objects and pool are not dropped under a driver
// that is still loaded.
void ResetKernel() {
    WaitForDpcs();
    detail::ResetRegistry();
    detail::ResetProcesses();
    RequireNoDriverLoaded();
    // Every registration dropped, every handle closed and name gone, user
    // memory given back, faults and counters cleared.
    detail::ResetRegistryCallbacks();
    detail::ResetNotifyRoutines();
    detail::ResetObjects();
    detail::ResetHiddenRoutines();
    ClearRoutineFaults();
    detail::ResetUserMemory();
    detail::ResetTimers();
    detail::ResetPool();
    detail::ResetPoolFreeObserver();
    detail::ResetClock();
    detail::ResetDebugOutput();
}

}  // namespace sim

HANDLE NTAPI PsGetCurrentProcessId(VOID) {
    sim::detail::RequireDocumentedIrql("PsGetCurrentProcessId");
    // Widened to pointer size first, so the cast to HANDLE also fits where pointers are wider than
    // ULONG.
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(sim::CurrentProcessId()));
}
