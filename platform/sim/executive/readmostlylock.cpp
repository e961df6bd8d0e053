// The read-mostly lock. Readers and writers meet Dekker-style: a reader
// counts itself, then looks at the flag; a writer raises the flag, then
// looks at the counts. Both sides use sequentially consistent operations,
// so at least one of them sees the other.
#include "platform/sim/executive/readmostlylock.h"

#include <thread>

#include "platform/sim/executive/spinlock.h"

namespace sim::detail {

void ReadMostlyLock::lock_shared() {
    const size_t lane = CountLane();
    std::atomic<uint32_t>& readers = readers_[lane];
    for (;;) {
        const uint32_t before = readers.fetch_add(1, std::memory_order_seq_cst);
        // The thread's own lane already counted it: a writer that raised the
        // flag since is still waiting for this lane, so the nested read is
        // safe, and backing off would wait for that writer forever.
        if (before != 0 && lane != kSharedCountLane) return;
        if (!writing_.load(std::memory_order_seq_cst)) return;
        readers.fetch_sub(1, std::memory_order_seq_cst);
        // Wait for the writer where writers wait for each other.
        std::lock_guard wait(writers_);
    }
}

void ReadMostlyLock::unlock_shared() {
    readers_[CountLane()].fetch_sub(1, std::memory_order_release);
}

void ReadMostlyLock::lock() {
    writers_.lock();
    writing_.store(true, std::memory_order_seq_cst);
    for (size_t lane = 0; lane < readers_.kSize; ++lane) {
        for (unsigned spins = 0; readers_[lane].load(std::memory_order_seq_cst) != 0; ++spins) {
            // Readers hold the lock briefly; one that does not is not running.
            if (spins < 64) {
                CpuRelax();
            } else {
                std::this_thread::yield();
            }
        }
    }
}

void ReadMostlyLock::unlock() {
    writing_.store(false, std::memory_order_release);
    writers_.unlock();
}

}  // namespace sim::detail
