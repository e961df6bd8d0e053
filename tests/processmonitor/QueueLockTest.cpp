// Under the process queue's lock the driver changes the list and its count
// and nothing else: no allocation, free, copy, event call or debug output.
#include <mutex>
#include <set>
#include <string>

#include "ProcessMonitorTest.h"
#include "platform/sim/testing.h"

namespace quorvel::test {
namespace {

TEST_F(ProcessMonitorTest, NothingButTheListIsDoneUnderTheQueueLock) {
    std::mutex lock;
    std::set<std::string> underLock;
    sim::test::SetRoutineCallHook([&](std::string_view routine, unsigned spinLocksHeld) {
        if (spinLocksHeld == 0) return;
        std::lock_guard guard(lock);
        underLock.emplace(routine);
    });
    // Every path through the queue: appends, a poll that takes one and leaves
    // some, a poll whose copy faults and puts its record back, an empty poll,
    // and the unload's emptying with records left.
    for (int i = 0; i < 3; ++i) sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    EXPECT_EQ(Poll(buffer_, PROCESS_EVENT_SIZE).Information, PROCESS_EVENT_SIZE);
    RevokeWriteAfterTheProbe(buffer_ + sim::kPageSize, sim::kPageSize);
    EXPECT_EQ(Poll(buffer_ + sim::kPageSize - 8, PROCESS_EVENT_SIZE).Status,
              STATUS_ACCESS_VIOLATION);
    RestoreWrite(buffer_ + sim::kPageSize, sim::kPageSize);
    EXPECT_EQ(QueuedEntries(), 2u);  // the faulted one is back
    EXPECT_EQ(Poll(buffer_, PROCESS_EVENT_SIZE).Information, PROCESS_EVENT_SIZE);
    ASSERT_EQ(sim::ClientClose(client_), STATUS_SUCCESS);
    client_ = nullptr;
    EXPECT_EQ(sim::UnloadDriver(driver_), std::vector<std::string>{});
    unloaded_ = true;
    sim::test::SetRoutineCallHook(nullptr);

    // The release is the one routine entered with the lock held.
    EXPECT_EQ(underLock, std::set<std::string>{"KfReleaseSpinLock"});
}

}  // namespace
}  // namespace quorvel::test
