// The record queue under concurrent producers and pollers: the list and its
// count stay together, and nothing is lost or delivered twice.
#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "ProcessMonitorTest.h"

namespace quorvel::test {
namespace {

class QueueTest : public ProcessMonitorTest {};

TEST_F(QueueTest, TwoProducersAtOnceAreBothCounted) {
    std::latch start(2);
    ULONG ids[2] = {};
    std::thread first([&] {
        start.arrive_and_wait();
        ids[0] = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    });
    std::thread second([&] {
        start.arrive_and_wait();
        ids[1] = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    });
    first.join();
    second.join();

    EXPECT_EQ(QueuedEntries(), 2u);
    std::multiset<ULONG> delivered;
    for (const ProcessEvent& record : Drain()) delivered.insert(record.ProcessId);
    EXPECT_EQ(delivered, (std::multiset<ULONG>{ids[0], ids[1]}));
}

TEST_F(QueueTest, ProducersAndPollersAtOnceLoseNothing) {
    constexpr int kProducers = 6;
    constexpr int kPollers = 3;
    constexpr int kEach = 60;
    std::latch start(kProducers + kPollers);
    std::mutex lock;
    std::multiset<ULONG> delivered;
    std::set<ULONG> started;
    std::atomic<int> producing{kProducers};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) {
                const ULONG id = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
                std::lock_guard guard(lock);
                started.insert(id);
            }
            --producing;
        });
    }
    for (int c = 0; c < kPollers; ++c) {
        threads.emplace_back([&] {
            void* buffer = sim::UserAlloc(PROCESS_EVENT_SIZE);
            start.arrive_and_wait();
            for (;;) {
                const bool last = producing == 0;
                ULONG_PTR information = 0;
                ASSERT_EQ(sim::ClientDeviceIoControl(client_, IOCTL_QUORVEL_GET_PROCINFO, nullptr,
                                                     0, buffer, PROCESS_EVENT_SIZE, &information),
                          STATUS_SUCCESS);
                if (information == 0) {
                    // Empty after every producer finished: nothing more comes.
                    if (last) break;
                    std::this_thread::yield();
                    continue;
                }
                const ProcessEvent record = RecordFromBytes(buffer);
                std::lock_guard guard(lock);
                delivered.insert(record.ProcessId);
            }
            sim::UserFree(buffer);
        });
    }
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(started.size(), size_t{kProducers * kEach});
    EXPECT_EQ(delivered, std::multiset<ULONG>(started.begin(), started.end()));
    EXPECT_EQ(QueuedEntries(), 0u);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

}  // namespace
}  // namespace quorvel::test
