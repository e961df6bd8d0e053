// The kernel's clock as drivers read it: system time, the local-time bias and
// the hook between a reading and its return.
#include <gtest/gtest.h>

#include "platform/sim/sim.h"

namespace quorvel::simtest {
namespace {

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { sim::ResetKernel(); }
    void TearDown() override { sim::ResetKernel(); }
};

TEST_F(ClockTest, LocalTimeFollowsTheBias) {
    LARGE_INTEGER system, local;
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart, sim::kDefaultSystemTime);
    ExSystemTimeToLocalTime(&system, &local);
    EXPECT_EQ(local.QuadPart, system.QuadPart);
    // Central Europe in winter: one hour east of UTC, a bias of -60 minutes.
    sim::SetTimeZoneBias(-3600 * sim::kTicksPerSecond);
    ExSystemTimeToLocalTime(&system, &local);
    EXPECT_EQ(local.QuadPart, system.QuadPart + 3600 * sim::kTicksPerSecond);
    // Daylight saving time starts: another hour.
    sim::SetTimeZoneBias(-7200 * sim::kTicksPerSecond);
    ExSystemTimeToLocalTime(&system, &local);
    EXPECT_EQ(local.QuadPart, system.QuadPart + 7200 * sim::kTicksPerSecond);
}

TEST_F(ClockTest, VirtualClockMovesOnlyWhenTold) {
    const LONGLONG start = sim::ClockNow();
    sim::ClockAdvanceMs(1500);
    EXPECT_EQ(sim::ClockNow(), start + 1500 * sim::kTicksPerMillisecond);
    sim::ClockSetSystemTime(start - sim::kTicksPerSecond);
    EXPECT_EQ(sim::ClockNow(), start - sim::kTicksPerSecond);
}

TEST_F(ClockTest, HookRunsBetweenReadingAndReturning) {
    int calls = 0;
    sim::SetClockReadHook([&] {
        ++calls;
        LARGE_INTEGER inner;
        KeQuerySystemTime(&inner);  // not re-entered
        sim::ClockAdvanceSeconds(1);
    });
    LARGE_INTEGER first, second;
    KeQuerySystemTime(&first);
    KeQuerySystemTime(&second);
    EXPECT_EQ(calls, 2);
    // The first reading was taken before the hook moved the clock.
    EXPECT_EQ(second.QuadPart - first.QuadPart, sim::kTicksPerSecond);
}

}  // namespace
}  // namespace quorvel::simtest
