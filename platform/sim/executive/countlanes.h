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

// One atomic value for every lane, the shared one included, each on a cache
// line of its own.
template <typename T>
class LaneSlots {
public:
    static constexpr size_t kSize = kCountLanes + 1;
    std::atomic<T>& operator[](size_t lane) { return slots_[lane].Value; }
    const std::atomic<T>& operator[](size_t lane) const { return slots_[lane].Value; }

private:
    struct alignas(64) Slot {
        std::atomic<T> Value{0};
    };
    Slot slots_[kSize];
};

// One count, laned; reads and adds look like those of a std::atomic<int64_t>.
class LanedCount {
public:
    void fetch_add(int64_t delta, std::memory_order = std::memory_order_relaxed) {
        Add(CountLane(), delta);
    }
    // For a caller that already knows its lane.
    void Add(size_t lane, int64_t delta) { AddInLane(lanes_[lane], lane, delta); }
    int64_t load(std::memory_order = std::memory_order_relaxed) const {
        int64_t sum = 0;
        for (size_t lane = 0; lane < lanes_.kSize; ++lane) {
            sum += lanes_[lane].load(std::memory_order_relaxed);
        }
        return sum;
    }

private:
    LaneSlots<int64_t> lanes_;
};

}  // namespace sim::detail
