// The tests' view of the kernel's insides: each one a manager's own routine.
#include "platform/sim/testing.h"

#include "platform/sim/executive/internal.h"
#include "platform/sim/processes/internal.h"
#include "platform/sim/registry/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::test {

KIRQL CurrentIrql() { return detail::CurrentIrql(); }

void SetCurrentIrql(KIRQL irql) { detail::SetCurrentIrql(irql); }

std::vector<IrqlLimit> IrqlTable() {
    std::vector<IrqlLimit> table;
    for (const detail::IrqlRule& rule : detail::kIrqlTable) {
        table.push_back({std::string(rule.Routine), rule.Highest, std::string(rule.Source)});
    }
    return table;
}

void RunAsDriverRoutine(const char* routine, const std::function<void()>& body) {
    detail::DriverCall call(nullptr, routine);
    body();
}

NTSTATUS CallRegistryCallbacks(LONG notifyClass, PVOID argument) {
    return detail::CallRegistryCallbacks(notifyClass, argument);
}

void CallProcessNotifyRoutines(HANDLE parentId, HANDLE processId, BOOLEAN create) {
    detail::CallProcessNotifyRoutines(parentId, processId, create);
}

bool TimerOrDpcLivesIn(const void* begin, size_t bytes, std::string* what) {
    return detail::TimerOrDpcLivesIn(begin, bytes, what);
}

void SetRoutineCallHook(
    std::function<void(std::string_view routine, unsigned spinLocksHeld)> hook) {
    static detail::RoutineCallHook installed;
    detail::g_routineCallHook.store(nullptr, std::memory_order_release);
    installed = std::move(hook);
    if (installed) detail::g_routineCallHook.store(&installed, std::memory_order_release);
}

void ReplaceSystemRoutine(std::u16string_view name, void* routine) {
    detail::ReplaceSystemRoutine(name, routine);
}

void* QueryInformationProcessRoutine() {
    return reinterpret_cast<void*>(&detail::ZwQueryInformationProcess);
}

}  // namespace sim::test
