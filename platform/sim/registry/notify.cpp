// Delivery of registry notifications to the registered callbacks, and the
// configuration manager's counters.
#include <atomic>

#include "platform/sim/registry/internal.h"
#include "platform/sim/registry/store.h"

namespace sim::reg::cm {
namespace {

std::atomic<uint64_t> operations{0};
std::atomic<uint64_t> notifications{0};

}  // namespace

NTSTATUS Notify(LONG notifyClass, PVOID argument) {
    notifications.fetch_add(1, std::memory_order_relaxed);
    return sim::detail::CallRegistryCallbacks(notifyClass, argument);
}

void CountOperation() { operations.fetch_add(1, std::memory_order_relaxed); }

void ResetCounters() {
    operations = 0;
    notifications = 0;
}

}  // namespace sim::reg::cm

namespace sim::reg {

NTSTATUS DeliverNotification(LONG notifyClass, PVOID argument) {
    return cm::Notify(notifyClass, argument);
}

RegistryCounters Counters() {
    RegistryCounters counters;
    counters.Operations = cm::operations.load(std::memory_order_relaxed);
    counters.Notifications = cm::notifications.load(std::memory_order_relaxed);
    return counters;
}

}  // namespace sim::reg
