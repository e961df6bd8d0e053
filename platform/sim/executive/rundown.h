// Rundown protection that scales: the uses of something in progress, counted
// in the count lane of the using thread (countlanes.h), so that threads on
// many processors entering and leaving write no cache line in common. Whoever
// runs it down first marks it (its own flag, sequentially consistent), then
// waits until Idle(): every use either saw the mark or was counted before
// the lanes were read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/sim/executive/countlanes.h"

namespace sim::detail {

class RundownLanes {
public:
    // The lane to give back to Leave.
    size_t Enter() {
        const size_t lane = CountLane();
        uses_[lane].fetch_add(1, std::memory_order_seq_cst);
        return lane;
    }
    void Leave(size_t lane) { uses_[lane].fetch_sub(1, std::memory_order_seq_cst); }
    // No use in progress in any lane, each lane read once.
    bool Idle() const {
        for (size_t lane = 0; lane < uses_.kSize; ++lane) {
            if (uses_[lane].load(std::memory_order_seq_cst) != 0) return false;
        }
        return true;
    }

private:
    LaneSlots<uint32_t> uses_;
};

}  // namespace sim::detail
