// The process manager's notify routines: PsSetCreateProcessNotifyRoutine,
// and the call of every routine for one process start or exit.
#include "platform/sim/executive/callbackchain.h"
#include "platform/sim/processes/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

// The real kernel keeps eight slots.
constexpr size_t kMaxNotifyRoutines = 8;

CallbackChain& Routines() {
    static CallbackChain* chain = new CallbackChain(kMaxNotifyRoutines);
    return *chain;
}

}  // namespace

void CallProcessNotifyRoutines(HANDLE parentId, HANDLE processId, BOOLEAN create) {
    Routines().ForEach([&](const CallbackBlock& block) {
        DriverCall call(block.Owner, "process notify routine");
        reinterpret_cast<PCREATE_PROCESS_NOTIFY_ROUTINE>(block.Routine)(parentId, processId,
                                                                        create);
        return true;
    });
}

size_t NotifyRoutinesOf(DriverRecord* driver) { return Routines().BlocksOf(driver).size(); }

void RemoveNotifyRoutinesOf(DriverRecord* driver) {
    for (CallbackBlock* block : Routines().BlocksOf(driver)) {
        if (Routines().Remove([&](const CallbackBlock& b) { return &b == block; }, nullptr)) {
            driver->NotifyRoutines.fetch_sub(1);
        }
    }
}

void ResetNotifyRoutines() { Routines().Reset(); }

}  // namespace sim::detail

namespace sim {

size_t RegisteredProcessNotifyRoutines() { return detail::Routines().Count(); }

}  // namespace sim

using namespace sim::detail;

NTSTATUS NTAPI PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine,
                                               BOOLEAN Remove) {
    RequireDocumentedIrql("PsSetCreateProcessNotifyRoutine");
    void* routine = reinterpret_cast<void*>(NotifyRoutine);
    if (Remove) {
        DriverRecord* owner = nullptr;
        const bool removed = Routines().Remove(
            [&](const CallbackBlock& block) { return block.Routine == routine; }, &owner);
        if (!removed) return STATUS_PROCEDURE_NOT_FOUND;
        if (owner != nullptr) owner->NotifyRoutines.fetch_sub(1);
        return STATUS_SUCCESS;
    }
    if (NotifyRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    if (RoutineFault("PsSetCreateProcessNotifyRoutine", &status)) return status;
    DriverRecord* owner = CurrentDriver();
    if (!Routines().Add(routine, nullptr, owner, 0)) return STATUS_INVALID_PARAMETER;
    if (owner != nullptr) owner->NotifyRoutines.fetch_add(1);
    return STATUS_SUCCESS;
}
