// Handing out count lanes: one per live thread, back to the pool when the
// thread ends. The pool's lock orders a lane's last write by one thread
// before the first write by the next.
#include "platform/sim/executive/countlanes.h"

#include <mutex>
#include <vector>

namespace sim::detail {
namespace {

constexpr size_t kNoLane = ~size_t{0};

struct LanePool {
    std::mutex Lock;
    std::vector<size_t> Free;
    size_t Next = 0;  // lanes never handed out start here
};

// Never destroyed: threads may still end while the process exits.
LanePool& Lanes() {
    static auto* pool = new LanePool;
    return *pool;
}

// Trivially destructible, so it can still be read while the thread's other
// thread-local objects are destroyed.
thread_local size_t t_lane = kNoLane;

// Gives the thread's lane back when the thread ends; later counts of that
// thread go to the shared lane.
struct LaneReturn {
    ~LaneReturn() {
        if (t_lane == kNoLane || t_lane == kSharedCountLane) return;
        LanePool& pool = Lanes();
        std::lock_guard lock(pool.Lock);
        pool.Free.push_back(t_lane);
        t_lane = kSharedCountLane;
    }
};

size_t TakeLane() {
    thread_local LaneReturn giveBack;
    (void)&giveBack;
    LanePool& pool = Lanes();
    std::lock_guard lock(pool.Lock);
    if (!pool.Free.empty()) {
        const size_t lane = pool.Free.back();
        pool.Free.pop_back();
        return lane;
    }
    return pool.Next < kCountLanes ? pool.Next++ : kSharedCountLane;
}

}  // namespace

size_t CountLane() {
    if (t_lane == kNoLane) t_lane = TakeLane();
    return t_lane;
}

}  // namespace sim::detail
