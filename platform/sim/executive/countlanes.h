// Counts that threads on many processors change at once, without a shared
// cache line and without a locked instruction: every live thread owns one
// lane and alone writes that lane's counts, with a plain load and store. A
// reader sums the lanes. Threads beyond the lanes share one overflow lane,
// which they change with atomic adds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sim::detail {

constexpr size_t kCountLanes = 64;
// The lane for threads that found none free.
constexpr size_t kSharedCountLane = kCountLanes;

// The calling thread's lane: its own from its first count until it ends,
// then the shared one.
size_t CountLane();

inline void AddInLane(std::atomic<int64_t>& count, size_t lane, int64_t delta) {
    if (lane == kSharedCountLane) {
        count.fetch_add(delta, std::memory_order_relaxed);
    } else {
        count.store(count.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    }
}

// One count, laned; reads and adds look like those of a std::atomic<int64_t>.
class LanedCount {
public:
    void fetch_add(int64_t delta, std::memory_order = std::memory_order_relaxed) {
        Add(CountLane(), delta);
    }
    // For a caller that already knows its lane.
    void Add(size_t lane, int64_t delta) { AddInLane(lanes_[lane].Value, lane, delta); }
    int64_t load(std::memory_order = std::memory_order_relaxed) const {
        int64_t sum = 0;
        for (const Lane& lane : lanes_) sum += lane.Value.load(std::memory_order_relaxed);
        return sum;
    }

private:
    struct alignas(64) Lane {
        std::atomic<int64_t> Value{0};
    };
    Lane lanes_[kCountLanes + 1];
};

}  // namespace sim::detail
