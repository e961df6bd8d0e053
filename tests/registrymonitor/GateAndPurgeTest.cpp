// The freshness gate and the purge on the virtual clock: their boundaries, a
// clock that moves under them, the notification before the load-time mark,
// and a poll that lands between the two readings of either.
#include <cctype>
#include <thread>

#include "RegistryMonitorTest.h"

namespace quorvel::regtest {
namespace {

constexpr LONGLONG kSecond = sim::kTicksPerSecond;
constexpr LONGLONG kHour = 3600 * kSecond;

ULONG LocalSecondsNow() {
    LARGE_INTEGER local;
    local.QuadPart = sim::ClockNow() - sim::TimeZoneBias();
    ULONG seconds = 0;
    RtlTimeToSecondsSince1970(&local, &seconds);
    return seconds;
}

TEST_F(RegistryMonitorTest, GateAdmitsUpToTenWholeSeconds) {
    struct Case {
        LONGLONG markAfterMs;  // from the last case's end to the poll
        LONGLONG gapMs;        // from the poll to the notification
        bool admitted;
    };
    const std::vector<Case> cases = {
        {0, 0, true},         {0, 10'000, true},
        {0, 11'000, false},   {500, 10'400, true},  // 10.9 s later, but whole seconds 10 apart
        {500, 10'500, false},                       // 11.0 s, whole seconds 11 apart
        {0, 9'999, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.markAfterMs << " + " << c.gapMs << " ms");
        const LONGLONG intoSecond = sim::ClockNow() % kSecond;
        if (intoSecond != 0) sim::ClockAdvance(kSecond - intoSecond);
        sim::ClockAdvanceMs(c.markAfterMs);
        ASSERT_EQ(Poll().Information, 0u);
        sim::ClockAdvanceMs(c.gapMs);
        ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
        EXPECT_EQ(QueuedEntries(), c.admitted ? 1u : 0u);
        EXPECT_EQ(Drain().size(), c.admitted ? 1u : 0u);
    }
    // No purge ever found a gap above 15 seconds.
    EXPECT_TRUE(LinesContaining("WARNING").empty());
}

class PurgeBoundaryTest : public RegistryMonitorTest, public testing::WithParamInterface<int> {};

// Expiries come at 0, 15, 30 ... seconds after load. The client polls `gap`
// seconds before the expiry at 30 and queues one record right after.
TEST_P(PurgeBoundaryTest, PurgesOnlyAboveFifteenSeconds) {
    const int gap = GetParam();
    sim::ClockAdvanceSeconds(30 - gap);
    ASSERT_EQ(Poll().Information, 0u);
    QueueRecordOfLength(60);
    sim::ClearDebugLines();
    sim::ClockAdvanceSeconds(gap);
    const bool purged = gap > 15;
    EXPECT_EQ(LinesContaining("WARNING"), purged
                                              ? std::vector<std::string>{std::string(kPurgeWarning)}
                                              : std::vector<std::string>{});
    EXPECT_EQ(QueuedEntries(), purged ? 0u : 1u);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, purged ? 0 : 2);
    EXPECT_EQ(Drain().size(), purged ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Gaps, PurgeBoundaryTest, testing::Values(1, 14, 15, 16, 29));

TEST_F(RegistryMonitorTest, SilentClientIsWarnedAtEveryExpiry) {
    QueueRecordOfLength(50);
    sim::ClockAdvanceSeconds(15);  // gap 15: nothing
    EXPECT_TRUE(LinesContaining("WARNING").empty());
    EXPECT_EQ(QueuedEntries(), 1u);
    sim::ClockAdvanceSeconds(45);  // 30, 45, 60: three warnings, the queue empty from the first
    EXPECT_EQ(LinesContaining("WARNING").size(), 3u);
    EXPECT_EQ(QueuedEntries(), 0u);
    // The client comes back: nothing from the silent period, records again.
    sim::ClockAdvanceSeconds(1);
    EXPECT_EQ(Poll().Information, 0u);
    ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    sim::ClearDebugLines();
    sim::ClockAdvanceSeconds(14);  // expiry at 75, 14 s after the poll
    EXPECT_TRUE(LinesContaining("WARNING").empty());
    EXPECT_EQ(Drain().size(), 1u);
}

struct ClockMove {
    const char* name;
    LONGLONG systemShift;  // added to the system time
    LONGLONG biasShift;    // added to the time-zone bias
};

class ClockMoveTest : public RegistryMonitorTest, public testing::WithParamInterface<ClockMove> {};

// Just before the expiry at 15 s the client polls and one record is queued;
// then the local clock moves. Until the next poll nothing is admitted, and the
// expiry purges and warns.
TEST_P(ClockMoveTest, RefusesAndPurgesUntilTheNextPoll) {
    const ClockMove move = GetParam();
    sim::ClockAdvanceMs(14'900);
    ASSERT_EQ(Poll().Information, 0u);
    QueueRecordOfLength(60);
    sim::ClockSetSystemTime(sim::ClockNow() + move.systemShift);
    sim::SetTimeZoneBias(sim::TimeZoneBias() + move.biasShift);
    ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    EXPECT_EQ(QueuedEntries(), 1u) << "a record was admitted after the clock moved";
    sim::ClockAdvanceMs(100);
    EXPECT_FALSE(LinesContaining("WARNING").empty());
    EXPECT_EQ(QueuedEntries(), 0u);
    EXPECT_EQ(Poll().Information, 0u);
    ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    const std::vector<Record> records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].Name == kKeyPath);
}

INSTANTIATE_TEST_SUITE_P(Moves, ClockMoveTest,
                         testing::Values(ClockMove{"set back by 1.1 s",
                                                   -1'100 * sim::kTicksPerMillisecond, 0},
                                         ClockMove{"daylight saving starts", 0, -kHour},
                                         ClockMove{"daylight saving ends", 0, kHour},
                                         ClockMove{"set forward by 20 s", 20 * kSecond, 0}),
                         [](const testing::TestParamInfo<ClockMove>& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST_F(RegistryKernelTest, NotificationBeforeTheLoadTimeMarkIsRefused) {
    HANDLE key = CreateKeyPath(kKeyPath);
    bool delivered = false;
    // The mark reads the clock after the registration; the hook runs inside
    // that reading, before the mark is stored.
    sim::SetClockReadHook([&] {
        if (delivered || sim::RegisteredRegistryCallbacks() != 1) return;
        delivered = true;
        REG_QUERY_KEY_INFORMATION info{};
        info.Object = sim::reg::KeyObjectOf(key);
        EXPECT_EQ(sim::reg::DeliverNotification(RegNtPreQueryKey, &info), STATUS_SUCCESS);
    });
    sim::Driver* driver = nullptr;
    ASSERT_EQ(LoadRegistryMonitor(&driver), STATUS_SUCCESS);
    sim::SetClockReadHook(nullptr);
    EXPECT_TRUE(delivered);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0) << "the early record was queued";
    // From the mark on the gate is open, though no client has polled.
    REG_QUERY_KEY_INFORMATION info{};
    info.Object = sim::reg::KeyObjectOf(key);
    ASSERT_EQ(sim::reg::DeliverNotification(RegNtPreQueryKey, &info), STATUS_SUCCESS);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 2);
    EXPECT_EQ(sim::UnloadDriver(driver), std::vector<std::string>{});
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
    sim::reg::CloseKey(key);
}

// A poll between the gate's two readings stores a second later than the
// clock the gate read. Read in the other order this would wrap the gap and
// refuse the record of a client that is polling right now.
TEST_F(RegistryMonitorTest, PollBetweenTheGateReadingsDoesNotRefuse) {
    sim::ClockAdvanceSeconds(5);
    const std::thread::id notifier = std::this_thread::get_id();
    int reads = 0;
    sim::SetClockReadHook([&] {
        // Reading 1 is the arrival time, reading 2 the gate's clock.
        if (std::this_thread::get_id() != notifier || ++reads != 2) return;
        sim::ClockSetSystemTime(sim::ClockNow() + kSecond);
        std::thread([&] { EXPECT_EQ(PollInto(nullptr, 0).Status, STATUS_UNSUCCESSFUL); }).join();
    });
    ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    sim::SetClockReadHook(nullptr);
    ASSERT_EQ(reads, 2);
    EXPECT_EQ(LoadLastPollTime(Extension()), LocalSecondsNow());
    EXPECT_EQ(QueuedEntries(), 1u);
}

// The same race at an expiry: the purge must not throw away the queue of a
// client whose poll lands between its readings.
TEST_F(RegistryMonitorTest, PollBetweenThePurgeReadingsDoesNotPurge) {
    sim::ClockAdvanceSeconds(1);
    ASSERT_EQ(Poll().Information, 0u);
    QueueRecordOfLength(60);
    bool polled = false;
    sim::SetClockReadHook([&] {
        // The only reading during the advance is the purge's, on the DPC thread.
        if (polled) return;
        polled = true;
        sim::ClockSetSystemTime(sim::ClockNow() + kSecond);
        std::thread([&] { EXPECT_EQ(PollInto(nullptr, 0).Status, STATUS_UNSUCCESSFUL); }).join();
    });
    sim::ClockAdvanceSeconds(14);  // the expiry at 15 s, 14 s after the poll
    sim::SetClockReadHook(nullptr);
    ASSERT_TRUE(polled);
    EXPECT_TRUE(LinesContaining("WARNING").empty());
    EXPECT_EQ(QueuedEntries(), 1u);
    EXPECT_EQ(LoadLastPollTime(Extension()), LocalSecondsNow());
}

TEST(CurrentLocalSecondsTest, IsTheLowThirtyTwoBitsOfTheSecondsCount) {
    SKIP_IN_IMAGE_FORM();
    sim::ResetKernel();
    struct Case {
        LONGLONG local;
        ULONG seconds;
    };
    const LONGLONG epoch = sim::SystemTimeFromUtc(1970, 1, 1);
    const std::vector<Case> cases = {
        {epoch, 0},
        {epoch + kSecond - 1, 0},
        {epoch - 1, 0xFFFFFFFFu},  // the last second before 1970
        {epoch - kSecond, 0xFFFFFFFFu},
        {epoch - kSecond - 1, 0xFFFFFFFEu},
        {sim::SystemTimeFromUtc(1601, 1, 1), static_cast<ULONG>(-11644473600LL)},
        {epoch + 0xFFFFFFFFLL * kSecond - 1, 0xFFFFFFFEu},
        {epoch + 0xFFFFFFFFLL * kSecond, 0xFFFFFFFFu},
        {epoch + 0x100000000LL * kSecond, 0},  // 2106-02-07 06:28:16
        {epoch + 0x100000001LL * kSecond, 1},
        {sim::SystemTimeFromUtc(3000, 1, 1), static_cast<ULONG>(32503680000LL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local);
        sim::ClockSetSystemTime(c.local + kHour);
        sim::SetTimeZoneBias(kHour);  // local = system - bias
        EXPECT_EQ(CurrentLocalSeconds(), c.seconds);
    }
    sim::ResetKernel();
}

// The gate and the purge keep working where the 32-bit count wraps: a poll a
// few seconds before either end of the range, records and expiries after it.
class RangeEndTest : public RegistryMonitorTest, public testing::WithParamInterface<LONGLONG> {};

TEST_P(RangeEndTest, GateAndPurgeWorkAcrossTheWrap) {
    const LONGLONG wrapAt = GetParam();  // local time at which the count wraps
    sim::SetTimeZoneBias(0);
    sim::ClockSetSystemTime(wrapAt - 5 * kSecond);
    ASSERT_EQ(Poll().Status, STATUS_SUCCESS);

    sim::ClockAdvanceSeconds(10);  // 5 s past the wrap, 10 s after the poll
    ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    EXPECT_EQ(QueuedEntries(), 1u) << "admitted at a gap of 10";
    sim::ClockAdvanceSeconds(1);
    ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    EXPECT_EQ(QueuedEntries(), 1u) << "refused at a gap of 11";

    // The purge timer fires every 15 s; within 31 s of the poll one expiry
    // sees a gap above 15 and empties the queue.
    sim::ClearDebugLines();
    sim::ClockAdvanceSeconds(20);
    EXPECT_FALSE(LinesContaining("WARNING").empty());
    EXPECT_EQ(QueuedEntries(), 0u);

    // A client that polls again is served at once.
    ASSERT_EQ(Poll().Status, STATUS_SUCCESS);
    ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    EXPECT_EQ(Drain().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothEnds, RangeEndTest,
                         testing::Values(sim::SystemTimeFromUtc(1970, 1, 1),
                                         sim::SystemTimeFromUtc(1970, 1, 1) +
                                             0x100000000LL * kSecond));

}  // namespace
}  // namespace quorvel::regtest
