// Timers and DPCs on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sim/testing.h"

namespace quorvel::simtest {
namespace {

// Shared by the test's thread and the thread that runs the DPC, hence the atomic counters. Setter
// is a plain field because SetUp writes it before any timer is set.
struct DpcLog {
    std::atomic<int> Runs{0};
    std::atomic<int> WrongIrql{0};
    std::atomic<int> InSetterThread{0};
    std::thread::id Setter;
    std::atomic<int> SleepMs{0};
};

VOID NTAPI CountingDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* log = static_cast<DpcLog*>(context);
    if (sim::test::CurrentIrql() != DISPATCH_LEVEL) ++log->WrongIrql;
    if (std::this_thread::get_id() == log->Setter) ++log->InSetterThread;
    if (log->SleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(log->SleepMs));
    // Counted last, after the sleep, so a risen count means that the routine has done its work.
    // FlushWaitsForARunningDpc depends on this order.
    ++log->Runs;
}

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ResetKernel();
        log.Setter = std::this_thread::get_id();
        KeInitializeDpc(&dpc, CountingDpc, &log);
        KeInitializeTimer(&timer);
    }
    void TearDown() override {
        // The cancel comes first so that a periodic timer queues nothing more; the wait then lets
        // queued DPCs finish. Both must happen before log, dpc and timer are destroyed, since the
        // DPC uses them.
        KeCancelTimer(&timer);
        sim::WaitForDpcs();
    }
    DpcLog log;
    KDPC dpc;
    KTIMER timer;
};

TEST_F(TimerTest, PeriodicTimerDueNowFiresAtOnceThenEveryPeriod) {
    LARGE_INTEGER due;
    due.QuadPart = 0;
    // A due time of zero is an absolute time already past, so the timer expires at once. FALSE
    // means that the timer was not set before this call.
    EXPECT_FALSE(KeSetTimerEx(&timer, due, 15000, &dpc));
    sim::WaitForDpcs();
    EXPECT_EQ(log.Runs, 1);
    struct Step {
        LONGLONG AdvanceMs;
        int Runs;
    };
    // The steps add up: 14999 ms stop 1 ms short of the period, 1 ms more brings run 2, 45000 ms
    // are three periods and bring run 5, and 7500 ms are half a period and bring none.
    for (const Step step : {Step{14999, 1}, Step{1, 2}, Step{45000, 5}, Step{7500, 5}}) {
        sim::ClockAdvanceMs(step.AdvanceMs);
        EXPECT_EQ(log.Runs, step.Runs) << "after +" << step.AdvanceMs << " ms";
    }
    EXPECT_EQ(log.WrongIrql, 0);
    EXPECT_EQ(log.InSetterThread, 0);
}

TEST_F(TimerTest, CancelStopsFurtherExpiries) {
    LARGE_INTEGER due;
    due.QuadPart = -10 * sim::kTicksPerMillisecond;  // relative: 10 ms from now
    KeSetTimerEx(&timer, due, 100, &dpc);
    sim::ClockAdvanceMs(10);
    EXPECT_EQ(log.Runs, 1);
    // A periodic timer stays set after it expires, so the first cancel finds it and returns TRUE;
    // the second finds nothing to cancel.
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    sim::ClockAdvanceMs(1000);
    EXPECT_EQ(log.Runs, 1);
}

TEST_F(TimerTest, OneShotTimerFiresOnce) {
    LARGE_INTEGER due;
    due.QuadPart = -sim::kTicksPerSecond;
    KeSetTimerEx(&timer, due, 0, &dpc);
    sim::ClockAdvanceMs(999);
    EXPECT_EQ(log.Runs, 0);
    sim::ClockAdvanceMs(10000);
    EXPECT_EQ(log.Runs, 1);
    // With a period of 0 the timer is no longer set once it has expired, so there is nothing to
    // cancel.
    EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST_F(TimerTest, SettingTheSystemTimeDoesNotMoveTimers) {
    LARGE_INTEGER due;
    due.QuadPart = -sim::kTicksPerSecond;
    KeSetTimerEx(&timer, due, 1000, &dpc);
    // An hour forward passes the due time by the system clock, yet a relative timer counts elapsed
    // time and stays quiet. After the step back, 1000 ms of elapsed time still fire it once.
    sim::ClockSetSystemTime(sim::ClockNow() + 3600 * sim::kTicksPerSecond);
    sim::WaitForDpcs();
    EXPECT_EQ(log.Runs, 0);
    sim::ClockSetSystemTime(sim::ClockNow() - 7200 * sim::kTicksPerSecond);
    sim::ClockAdvanceMs(1000);
    EXPECT_EQ(log.Runs, 1);
}

TEST_F(TimerTest, FlushWaitsForARunningDpc) {
    // Keeps the DPC busy long enough that a flush returning early would find Runs still 0.
    log.SleepMs = 100;
    LARGE_INTEGER due;
    due.QuadPart = 0;
    KeSetTimerEx(&timer, due, 0, &dpc);  // queued at once, runs on the DPC thread
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.Runs, 1);
}

TEST_F(TimerTest, TimerLivingInMemoryIsFound) {
    LARGE_INTEGER due;
    due.QuadPart = -sim::kTicksPerSecond;
    std::string what;
    // An initialized timer that is not set does not count as living in the memory; only setting it
    // changes the answer.
    EXPECT_FALSE(sim::test::TimerOrDpcLivesIn(&timer, sizeof timer, &what));
    KeSetTimerEx(&timer, due, 0, &dpc);
    EXPECT_TRUE(sim::test::TimerOrDpcLivesIn(&timer, sizeof timer, &what));
    EXPECT_EQ(what, "a set timer");
}

}  // namespace
}  // namespace quorvel::simtest
