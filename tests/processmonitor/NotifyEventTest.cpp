// The named event as a client sees it: each new record wakes a blocked
// client, a poll that leaves records behind wakes it again, and nothing else
// does.
#include <atomic>
#include <functional>
#include <thread>

#include "ProcessMonitorTest.h"

namespace quorvel::test {
namespace {

// A pulse wakes at once; "no pulse" is a wait that runs out. Neither is a
// claim about speed: a pulse comes before the action returns.
constexpr uint32_t kPulseWaitMs = 60'000;
constexpr uint32_t kQuietWaitMs = 500;

class NotifyEventTest : public ProcessMonitorTest {
protected:
    void SetUp() override {
        ProcessMonitorTest::SetUp();
        ASSERT_EQ(sim::ClientOpenEvent(QUORVEL_PROCESS_EVENT_NAME, &event_), STATUS_SUCCESS);
    }
    void TearDown() override {
        if (event_ != nullptr) {
            EXPECT_EQ(sim::ClientClose(event_), STATUS_SUCCESS);
        }
        ProcessMonitorTest::TearDown();
    }

    // Runs action while a client thread is blocked on the event; true when
    // that wait ended with a pulse.
    bool PulsedDuring(const std::function<void()>& action, uint32_t timeoutMs) {
        std::atomic<NTSTATUS> result{STATUS_UNSUCCESSFUL};
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            result = sim::ClientWaitEvent(event_, timeoutMs);
            done = true;
        });
        while (sim::ClientEventWaiters(event_) == 0 && !done) std::this_thread::yield();
        EXPECT_FALSE(done) << "the client never blocked";
        action();
        waiter.join();
        EXPECT_TRUE(result == STATUS_SUCCESS || result == STATUS_TIMEOUT) << result;
        return result == STATUS_SUCCESS;
    }

    bool PollPulses(ULONG_PTR expectedBytes, uint32_t timeoutMs) {
        return PulsedDuring(
            [&] {
                const PollResult result = Poll(buffer_, PROCESS_EVENT_SIZE);
                EXPECT_EQ(result.Status, STATUS_SUCCESS);
                EXPECT_EQ(result.Information, expectedBytes);
            },
            timeoutMs);
    }

    HANDLE event_ = nullptr;
};

TEST_F(NotifyEventTest, ABlockedClientWakesForEachNewRecord) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(PulsedDuring(
            [] { sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad); }, kPulseWaitMs))
            << "record " << i;
    }
    // Exits are records too.
    const ULONG child = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    EXPECT_TRUE(PulsedDuring([&] { sim::ps::ExitProcess(child); }, kPulseWaitMs));
    EXPECT_EQ(QueuedEntries(), 6u);
    // A pulse leaves the event non-signalled: a later wait is not woken.
    EXPECT_EQ(sim::ClientWaitEvent(event_, 0), STATUS_TIMEOUT);
}

TEST_F(NotifyEventTest, APollPulsesWhileRecordsRemain) {
    for (int i = 0; i < 3; ++i) sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    EXPECT_TRUE(PollPulses(PROCESS_EVENT_SIZE, kPulseWaitMs)) << "two left";
    EXPECT_TRUE(PollPulses(PROCESS_EVENT_SIZE, kPulseWaitMs)) << "one left";
    EXPECT_FALSE(PollPulses(PROCESS_EVENT_SIZE, kQuietWaitMs)) << "none left";
    EXPECT_FALSE(PollPulses(0, kQuietWaitMs)) << "empty queue";
}

// A poll whose copy faults puts its record back: the client, which may be
// waiting on the event rather than polling, hears of it as of any record
// left behind.
TEST_F(NotifyEventTest, ARecordPutBackAfterAFaultedCopyIsAnnounced) {
    sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    EXPECT_TRUE(PulsedDuring(
        [&] {
            RevokeWriteAfterTheProbe(buffer_ + sim::kPageSize, sim::kPageSize);
            EXPECT_EQ(Poll(buffer_ + sim::kPageSize - 1000, PROCESS_EVENT_SIZE).Status,
                      STATUS_ACCESS_VIOLATION);
            RestoreWrite(buffer_ + sim::kPageSize, sim::kPageSize);
        },
        kPulseWaitMs));
    EXPECT_EQ(QueuedEntries(), 1u);
}

TEST_F(NotifyEventTest, ARejectedPollPulsesNothing) {
    for (int i = 0; i < 2; ++i) sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    EXPECT_FALSE(PulsedDuring(
        [&] { EXPECT_EQ(Poll(buffer_, PROCESS_EVENT_SIZE - 1).Status, STATUS_UNSUCCESSFUL); },
        kQuietWaitMs));
    EXPECT_FALSE(PulsedDuring(
        [&] {
            EXPECT_EQ(Poll(buffer_ + 2, PROCESS_EVENT_SIZE).Status, STATUS_DATATYPE_MISALIGNMENT);
        },
        kQuietWaitMs));
    EXPECT_EQ(QueuedEntries(), 2u);
}

TEST_F(NotifyEventTest, UnloadWithRecordsQueuedPulsesNothing) {
    for (int i = 0; i < 3; ++i) sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 3);
    // The client's handle keeps the event alive across the unload.
    EXPECT_FALSE(PulsedDuring(
        [&] {
            EXPECT_EQ(sim::ClientClose(client_), STATUS_SUCCESS);
            client_ = nullptr;
            EXPECT_EQ(sim::UnloadDriver(driver_), std::vector<std::string>{});
            unloaded_ = true;
        },
        kQuietWaitMs));
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

}  // namespace
}  // namespace quorvel::test
