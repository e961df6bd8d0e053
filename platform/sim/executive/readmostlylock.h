// A reader-writer lock for state that every notification reads and little
// else changes (the registry's tree, the object table): each reader counts
// itself in the count lane of its thread (countlanes.h), so readers on many
// processors write no cache line in common, where a std::shared_mutex has
// them all take turns at one word. A writer raises a flag and waits until
// every lane is empty; it pays for the readers' speed by visiting every lane.
//
// A thread that already holds the lock shared may take it shared again, even
// while a writer waits, as with the host's reader-writer lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/sim/executive/countlanes.h"

namespace sim::detail {

class ReadMostlyLock {
public:
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

private:
    LaneSlots<uint32_t> readers_;
    // Read by every reader, written only by writers: a line of its own.
    alignas(64) std::atomic<bool> writing_{false};
    // Orders writers; readers that met a writer wait on it too.
    std::mutex writers_;
};

}  // namespace sim::detail
