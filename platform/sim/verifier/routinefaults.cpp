// Faults that tests put on kernel routines: the routine fails with the given
// status instead of doing its work.
#include <map>
#include <mutex>
#include <string>

#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

struct RoutineFaults {
    std::mutex Lock;
    std::map<std::string, NTSTATUS, std::less<>> ByRoutine;
    // Lets every call skip the lock while no fault is set.
    std::atomic<bool> Any{false};
};

RoutineFaults& Faults() {
    static RoutineFaults* faults = new RoutineFaults;
    return *faults;
}

}  // namespace

bool RoutineFault(const char* routine, NTSTATUS* status) {
    RoutineFaults& faults = Faults();
    if (!faults.Any.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(faults.Lock);
    auto found = faults.ByRoutine.find(std::string_view(routine));
    if (found == faults.ByRoutine.end()) return false;
    *status = found->second;
    return true;
}

}  // namespace sim::detail

namespace sim {

void FailRoutine(std::string_view routine, NTSTATUS status) {
    detail::RoutineFaults& faults = detail::Faults();
    std::lock_guard lock(faults.Lock);
    if (status == STATUS_SUCCESS) {
        auto found = faults.ByRoutine.find(routine);
        if (found != faults.ByRoutine.end()) faults.ByRoutine.erase(found);
    } else {
        faults.ByRoutine.insert_or_assign(std::string(routine), status);
    }
    faults.Any.store(!faults.ByRoutine.empty(), std::memory_order_release);
}

void ClearRoutineFaults() {
    detail::RoutineFaults& faults = detail::Faults();
    std::lock_guard lock(faults.Lock);
    faults.ByRoutine.clear();
    faults.Any.store(false, std::memory_order_release);
}

}  // namespace sim
