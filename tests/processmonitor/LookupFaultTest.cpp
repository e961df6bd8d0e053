// The image-name lookup against a query routine that answers as a faulty
// kernel might, and the order of the notify routine's steps: the time stamp
// before the lookup, and an unload that waits for a running routine.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "ProcessMonitorTest.h"
#include "platform/sim/testing.h"

namespace quorvel::test {
namespace {

// What the replaced query routine answers to the first pass, and what it saw.
std::atomic<ULONG> g_answerSize{0};
std::atomic<NTSTATUS> g_firstStatus{STATUS_INFO_LENGTH_MISMATCH};
std::atomic<int> g_queries{0};

NTSTATUS NTAPI FaultyQuery(HANDLE, ULONG, PVOID, ULONG length, PULONG returnLength) {
    ++g_queries;
    EXPECT_EQ(length, 0u) << "only the first pass may be made";
    if (returnLength != nullptr) *returnLength = g_answerSize;
    return g_firstStatus;
}

// The sizes of the pool requests of the driver's tag while `action` runs.
std::vector<SIZE_T> TagRequestsDuring(const std::function<void()>& action) {
    std::mutex lock;
    std::vector<SIZE_T> requests;
    sim::PoolFailWhen([&](POOL_TYPE, SIZE_T bytes, ULONG tag) {
        std::lock_guard guard(lock);
        if (tag == kTag) requests.push_back(bytes);
        return false;
    });
    action();
    sim::PoolClearFaults();
    return requests;
}

class LookupFaultTest : public ProcessMonitorTest {
protected:
    void SetUp() override {
        ProcessMonitorTest::SetUp();
        g_queries = 0;
        g_firstStatus = STATUS_INFO_LENGTH_MISMATCH;
        sim::test::ReplaceSystemRoutine(u"ZwQueryInformationProcess",
                                        reinterpret_cast<void*>(&FaultyQuery));
    }
};

// Answer sizes no counted string can carry: smaller than its own header, or
// a name of more than 65535 bytes. Either is no name: the record is made with
// an empty path, and the only pool request of the event is its entry (no
// request of 64 KiB from a wrapped size, none of zero bytes from a cut one).
TEST_F(LookupFaultTest, AnAnswerSizeACountedStringCannotCarryIsNoName) {
    const ULONG header = sizeof(UNICODE_STRING);
    for (ULONG size : {0u, 1u, header - 1, header + 0x10000u, header + 0x10002u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        g_answerSize = size;
        const sim::ObjectCounters before = sim::KernelObjectCounters();
        sim::ClearDebugLines();
        ULONG child = 0;
        const std::vector<SIZE_T> requests = TagRequestsDuring(
            [&] { child = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad); });
        const sim::ObjectCounters after = sim::KernelObjectCounters();

        EXPECT_EQ(requests, std::vector<SIZE_T>{sizeof(ProcessQueueEntry)});
        EXPECT_TRUE(LinesContaining("=>").empty());
        EXPECT_EQ(after.HandlesOpened - before.HandlesOpened,
                  after.HandlesClosed - before.HandlesClosed);
        const std::vector<ProcessEvent> records = Drain();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].ProcessId, child);
        EXPECT_EQ(ImagePathOf(records[0]), u"");
        EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
    }
}

// A first pass that ends otherwise than with the length mismatch ends the
// lookup: the handle is closed and the status comes back unchanged, with no
// second pass and nothing allocated. The lookup's own status is seen by
// calling the driver's routine, in the compiled-in form only; the notify
// routine's part runs in both.
TEST_F(LookupFaultTest, AFirstPassThatFailsOtherwiseEndsTheLookup) {
    const ULONG child = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    Drain();
    for (NTSTATUS status : {STATUS_ACCESS_DENIED, STATUS_INVALID_HANDLE, STATUS_SUCCESS,
                            STATUS_BUFFER_OVERFLOW, STATUS_BUFFER_TOO_SMALL}) {
        SCOPED_TRACE(testing::Message() << std::hex << status);
        g_firstStatus = status;
        g_answerSize = 64;
        if (!form::IsImage()) {
            g_queries = 0;
            UNICODE_STRING name{0, 0, nullptr};
            sim::test::RunAsDriverRoutine("GetProcessImageName", [&] {
                EXPECT_EQ(GetProcessImageName(reinterpret_cast<HANDLE>(ULONG_PTR{child}), &name),
                          status);
            });
            EXPECT_EQ(g_queries, 1);
            EXPECT_EQ(name.MaximumLength, 0u);
        }

        // Through the notify routine: one pass, a record without a path, and
        // no request for a character buffer of the capacity nobody reported.
        g_queries = 0;
        const sim::ObjectCounters before = sim::KernelObjectCounters();
        const std::vector<SIZE_T> requests =
            TagRequestsDuring([] { sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad); });
        const sim::ObjectCounters after = sim::KernelObjectCounters();
        EXPECT_EQ(g_queries, 1);
        EXPECT_EQ(requests, std::vector<SIZE_T>{sizeof(ProcessQueueEntry)});
        EXPECT_EQ(after.HandlesOpened - before.HandlesOpened, 1);
        EXPECT_EQ(after.HandlesClosed - before.HandlesClosed, 1);
        const std::vector<ProcessEvent> records = Drain();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(ImagePathOf(records[0]), u"");
    }
}

// The record's time is when the notification came, not when the lookup,
// which may wait on the process, was done.
TEST_F(ProcessMonitorTest, TheTimeStampIsTakenBeforeTheLookup) {
    const LONGLONG start = sim::ClockNow();
    sim::ps::SetQueryHook([](ULONG, ULONG) { sim::ClockAdvance(7 * sim::kTicksPerSecond); });
    sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    sim::ps::SetQueryHook(nullptr);
    const std::vector<ProcessEvent> records = Drain();
    ASSERT_EQ(records.size(), 1u);
    LARGE_INTEGER local;
    local.QuadPart = start - sim::TimeZoneBias();
    TIME_FIELDS expected;
    RtlTimeToTimeFields(&local, &expected);
    EXPECT_EQ(records[0].Time.Second, expected.Second);
    EXPECT_EQ(records[0].Time.Minute, expected.Minute);
    EXPECT_EQ(ImagePathOf(records[0]), kNotepad);
}

// An unload while a notify routine runs: the removal of the routine waits for
// it, so its record is queued before the queue is emptied, and nothing is
// left behind.
TEST_F(ProcessMonitorTest, UnloadWaitsForARunningNotifyRoutine) {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    sim::ps::SetQueryHook([&](ULONG, ULONG length) {
        if (length != 0) return;  // hold the first pass only
        std::unique_lock guard(lock);
        inside = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    });
    std::thread creator([] { sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad); });
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return inside; });
    }
    ASSERT_EQ(sim::ClientClose(client_), STATUS_SUCCESS);
    client_ = nullptr;
    std::atomic<bool> unloadDone{false};
    std::vector<std::string> leftBehind;
    std::thread unloader([&] {
        leftBehind = sim::UnloadDriver(driver_);
        unloadDone = true;
    });
    // The unload cannot finish while the routine is inside the lookup.
    while (sim::RegisteredProcessNotifyRoutines() != 0 && !unloadDone) std::this_thread::yield();
    EXPECT_FALSE(unloadDone);
    {
        std::lock_guard guard(lock);
        release = true;
    }
    changed.notify_all();
    creator.join();
    unloader.join();
    sim::ps::SetQueryHook(nullptr);
    unloaded_ = true;
    EXPECT_EQ(leftBehind, std::vector<std::string>{});
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

}  // namespace
}  // namespace quorvel::test
