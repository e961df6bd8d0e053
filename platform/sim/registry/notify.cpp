// Delivery of registry notifications to the registered callbacks, and the
// configuration manager's counters.
#include <atomic>

#include "platform/sim/executive/countlanes.h"
#include "platform/sim/registry/internal.h"
#include "platform/sim/registry/store.h"

namespace sim::reg::cm {
namespace {

// Counted by every notification on every processor: laned, and a reset
// remembers where the counts stood rather than writing other threads' lanes.
struct Count {
    sim::detail::LanedCount Total;
    std::atomic<int64_t> AtReset{0};

    void Reset() { AtReset.store(Total.load(), std::memory_order_relaxed); }
    uint64_t Since() const {
        return static_cast<uint64_t>(Total.load() - AtReset.load(std::memory_order_relaxed));
    }
};
Count operations;
Count notifications;

}  // namespace

NTSTATUS Notify(LONG notifyClass, PVOID argument) {
    notifications.Total.fetch_add(1);
    return sim::detail::CallRegistryCallbacks(notifyClass, argument);
}

void CountOperation() { operations.Total.fetch_add(1); }

void ResetCounters() {
    operations.Reset();
    notifications.Reset();
}

}  // namespace sim::reg::cm

namespace sim::reg {

NTSTATUS DeliverNotification(LONG notifyClass, PVOID argument) {
    return cm::Notify(notifyClass, argument);
}

RegistryCounters Counters() {
    RegistryCounters counters;
    counters.Operations = cm::operations.Since();
    counters.Notifications = cm::notifications.Since();
    return counters;
}

}  // namespace sim::reg
