// Time conversions against an independent computation (std::chrono's civil
// calendar), across leap years and the bounds of 32-bit seconds since 1970.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "platform/sim/sim.h"

namespace quorvel::simtest {
namespace {

using namespace std::chrono;

// 100-ns ticks since 1601 for a sys_time, computed with std::chrono only.
constexpr long long kUnixEpochTicks = 116444736000000000LL;

// Before 1970 the day count is negative, so the sum drops below the epoch offset: 1601-01-01 gives
// -11644473600 seconds, and the result is exactly 0 ticks.
long long TicksOf(sys_days day, long long secondsOfDay, long long ms) {
    const long long unixSeconds = duration_cast<seconds>(day.time_since_epoch()).count();
    return kUnixEpochTicks + (unixSeconds + secondsOfDay) * 10'000'000LL + ms * 10'000LL;
}

// The expected hour, minute and second are split out of secondsOfDay, so 3661 must read back as
// 1:01:01. The weekday uses the C encoding with Sunday as 0, the numbering TIME_FIELDS uses too.
void ExpectFields(long long ticks, const year_month_day& ymd, long long secondsOfDay, int ms,
                  unsigned weekday) {
    LARGE_INTEGER time;
    time.QuadPart = ticks;
    TIME_FIELDS fields{};
    RtlTimeToTimeFields(&time, &fields);
    EXPECT_EQ(fields.Year, static_cast<int>(ymd.year()));
    EXPECT_EQ(fields.Month, static_cast<int>(static_cast<unsigned>(ymd.month())));
    EXPECT_EQ(fields.Day, static_cast<int>(static_cast<unsigned>(ymd.day())));
    EXPECT_EQ(fields.Hour, secondsOfDay / 3600);
    EXPECT_EQ(fields.Minute, secondsOfDay / 60 % 60);
    EXPECT_EQ(fields.Second, secondsOfDay % 60);
    EXPECT_EQ(fields.Milliseconds, ms);
    EXPECT_EQ(fields.Weekday, static_cast<int>(weekday));
}

TEST(TimeConversion, CalendarTableMatchesChrono) {
    struct Case {
        int Year;
        unsigned Month, Day;
        long long SecondsOfDay;
        int Ms;
    };
    // 1700, 1900 and 2100 are not leap years, while 2000 and 2400 are, so the rows sit on both
    // sides of the end of February. 11647 seconds on 2038-01-19 is 03:14:07, the last second a
    // signed 32-bit count holds; 23295 on 2106-02-07 is 06:28:15, the last for an unsigned one.
    const Case cases[] = {
        {1601, 1, 1, 0, 0},        {1700, 2, 28, 86399, 999}, {1700, 3, 1, 0, 0},
        {1900, 2, 28, 43200, 1},   {1900, 3, 1, 1, 0},        {1969, 12, 31, 86399, 999},
        {1970, 1, 1, 0, 0},        {2000, 2, 29, 3661, 500},  {2000, 12, 31, 86399, 0},
        {2024, 2, 29, 45296, 789}, {2026, 3, 29, 3600, 0},    {2038, 1, 19, 11647, 0},
        {2100, 2, 28, 86399, 999}, {2100, 3, 1, 0, 0},        {2106, 2, 7, 23295, 0},
        {2400, 2, 29, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.Year << "-" << c.Month << "-" << c.Day);
        const year_month_day ymd{year{c.Year}, month{c.Month}, day{c.Day}};
        ASSERT_TRUE(ymd.ok());
        const sys_days day = ymd;
        ExpectFields(TicksOf(day, c.SecondsOfDay, c.Ms), ymd, c.SecondsOfDay, c.Ms,
                     weekday{day}.c_encoding());
        // The same row is checked in the other direction, from fields back to ticks.
        EXPECT_EQ(sim::SystemTimeFromUtc(c.Year, c.Month, c.Day, c.SecondsOfDay / 3600,
                                         c.SecondsOfDay / 60 % 60, c.SecondsOfDay % 60, c.Ms),
                  TicksOf(day, c.SecondsOfDay, c.Ms));
    }
}

TEST(TimeConversion, RandomMomentsMatchChrono) {
    std::mt19937_64 random(1234);
    const long long first = TicksOf(sys_days{year{1601} / 1 / 1}, 0, 0);
    const long long last = TicksOf(sys_days{year{2500} / 12 / 31}, 0, 0);
    std::uniform_int_distribution<long long> pick(first, last);
    for (int i = 0; i < 20000; ++i) {
        const long long ticks = pick(random);
        const long long unixTicks = ticks - kUnixEpochTicks;
        // Division truncates toward zero, so negative values are rounded down by hand. One tick
        // before 1970 gives second -1, not 0, which leaves 9,999,999 ticks and therefore 999 ms.
        const long long unixSeconds =
            unixTicks >= 0 ? unixTicks / 10'000'000 : -((-unixTicks + 9'999'999) / 10'000'000);
        const sys_days day = floor<days>(sys_seconds{seconds{unixSeconds}});
        const long long secondsOfDay = unixSeconds - day.time_since_epoch().count() * 86400LL;
        // The floor above keeps this remainder from going negative; ticks below a whole
        // millisecond are dropped.
        const int ms = static_cast<int>((unixTicks - unixSeconds * 10'000'000) / 10'000);
        ExpectFields(ticks, year_month_day{day}, secondsOfDay, ms, weekday{day}.c_encoding());
        // One wrong moment is enough; going on could repeat the failure thousands of times.
        if (HasFailure()) break;
    }
}

TEST(TimeConversion, SecondsSince1970Bounds) {
    struct Case {
        long long Ticks;
        bool Ok;
        ULONG Seconds;
    };
    const long long epoch = sim::SystemTimeFromUtc(1970, 1, 1);
    // This is 4294967295 seconds after 1970, the largest value a ULONG holds.
    const long long last = sim::SystemTimeFromUtc(2106, 2, 7, 6, 28, 15);
    const Case cases[] = {
        {epoch, true, 0},
        {epoch + 9'999'999, true, 0},  // whole seconds, rounded down
        {epoch - 1, false, 0},
        {epoch - 10'000'000, false, 0},
        {sim::SystemTimeFromUtc(2026, 3, 1, 12), true, 1772366400u},
        {last, true, 0xFFFFFFFFu},
        {last + 9'999'999, true, 0xFFFFFFFFu},
        {last + 10'000'000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Ticks);
        LARGE_INTEGER time;
        time.QuadPart = c.Ticks;
        // No row expects 12345, so a conversion that reports success without storing a result
        // fails the comparison. Rows that must fail leave the value unchecked.
        ULONG seconds = 12345;
        EXPECT_EQ(RtlTimeToSecondsSince1970(&time, &seconds) != FALSE, c.Ok);
        if (c.Ok) EXPECT_EQ(seconds, c.Seconds);
    }
}

}  // namespace
}  // namespace quorvel::simtest
