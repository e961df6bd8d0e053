// Local time and its offset: how an offset is written, how it is found from
// a poll's UTC time, which offset a record keeps across a daylight-saving
// change, and the times people type.
#include <gtest/gtest.h>

#include "base/CivilTime.h"
#include "client/TimeZoneOffset.h"

namespace quorvel::client {
namespace {

constexpr int64_t kOneSecond = base::kTicksPerSecond;
constexpr int64_t kMinute = 60 * kOneSecond;

int64_t At(int hour, int minute, int second = 0, int ms = 0) {
    return base::TicksFromCivil(2026, 3, 29, hour, minute, second, ms);
}

TEST(TimeZoneOffset, OffsetsAndBiasesAreWrittenAndTurned) {
    struct Case {
        int Minutes;
        const char* Text;
    };
    const Case cases[] = {{60, "+01:00"},   {-300, "-05:00"}, {330, "+05:30"},
                          {-210, "-03:30"}, {345, "+05:45"},  {0, "+00:00"},
                          {840, "+14:00"},  {-720, "-12:00"}, {-30, "-00:30"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(base::FormatOffset(c.Minutes), c.Text);
        // The kernel's bias: local = UTC - bias.
        EXPECT_EQ(base::BiasFromOffset(c.Minutes), -c.Minutes * kMinute);
        EXPECT_EQ(base::OffsetFromBias(base::BiasFromOffset(c.Minutes)), c.Minutes);
    }
}

TEST(TimeZoneOffset, OffsetsAsTypedWithinTheirRange) {
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"+01:00", 60},
        {"-05:30", -330},
        {"+14:00", 840},
        {"-12:00", -720},
        {"+00:00", 0},
        {"+05:45", 345},
        {"+14:01", std::nullopt},
        {"-12:15", std::nullopt},
        {"+1:00", std::nullopt},
        {"+01:60", std::nullopt},
        {"01:00", std::nullopt},
        {"+01:00 ", std::nullopt},
        {"UTC", std::nullopt},
    };
    for (const auto& [text, minutes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base::ParseOffset(text), minutes);
    }
}

TEST(TimeZoneOffset, TicksOfATimeStampAndBack) {
    const TimeStamp t{2026, 3, 1, 13, 5, 9, 7, 0};
    ASSERT_TRUE(TicksOf(t));
    EXPECT_EQ(*TicksOf(t), base::TicksFromCivil(2026, 3, 1, 13, 5, 9, 7));
    EXPECT_EQ(FormatTicks(*TicksOf(t)), "2026-03-01T13:05:09.007");
    EXPECT_EQ(FormatTicks(base::TicksFromCivil(2024, 2, 29, 23, 59, 59, 999) + 9999),
              "2024-02-29T23:59:59.999");  // sub-millisecond ticks are cut, not rounded
    // Outside the calendar: no moment at all.
    for (const TimeStamp& bad :
         {TimeStamp{2026, 2, 30, 0, 0, 0, 0, 0}, TimeStamp{2026, 13, 1, 0, 0, 0, 0, 0},
          TimeStamp{2026, 3, 1, 24, 0, 0, 0, 0}}) {
        EXPECT_FALSE(TicksOf(bad)) << bad.Month << "-" << bad.Day << " " << bad.Hour;
    }
}

// The newest record of a poll shows the offset less its delay: the quarter
// hour at or above the difference, from a minute ahead to 14 minutes behind.
TEST(TimeZoneOffset, OffsetFromThePollsUtcTime) {
    const int64_t poll = At(12, 0, 0);
    struct Case {
        const char* Name;
        int Offset;     // minutes
        int64_t Delay;  // how long before the poll the record was made
        std::optional<int> Found;
    };
    const Case cases[] = {
        {"positive, at once", 60, 0, 60},
        {"positive, a poll late", 60, 900 * 10'000, 60},
        {"negative", -300, 400 * 10'000, -300},
        {"half hour", 330, 2 * kOneSecond, 330},
        {"negative half hour", -210, 2 * kOneSecond, -210},
        {"quarter hour", 345, kOneSecond, 345},
        {"zero", 0, kOneSecond, 0},
        {"record's clock 30 s ahead", 120, -30 * kOneSecond, 120},
        {"13 minutes late", 60, 13 * kMinute, 60},
        {"20 minutes late reads a quarter hour less", 60, 20 * kMinute, 45},
        {"+14:00", 840, kOneSecond, 840},
        {"-12:00", -720, kOneSecond, -720},
        {"past +14:00", 870, kOneSecond, std::nullopt},
        {"past -12:00", -750, kOneSecond, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const int64_t local = poll - c.Delay + c.Offset * kMinute;
        EXPECT_EQ(OffsetFromPoll(local, poll), c.Found);
    }
}

// A daylight-saving change between two polls: the records of the second
// poll made before the change keep the old offset.
TEST(TimeZoneOffset, RecordsAcrossADaylightSavingChangeKeepTheirOffset) {
    struct Case {
        const char* Name;
        int Before, After;  // offsets of the two polls
        int64_t Local;      // the record's local time
        int Expected;
    };
    // Polls at 00:59:59.500 and 01:00:00.500 UTC; the change at 01:00 UTC.
    const Case cases[] = {
        // Spring forward, +01:00 to +02:00: 01:59:59.9 local is before it.
        {"spring, before the change", 60, 120, At(1, 59, 59, 900), 60},
        {"spring, after the change", 60, 120, At(3, 0, 0, 200), 120},
        // Fall back, +02:00 to +01:00: 02:59:59.9 local is before it.
        {"fall, before the change", 120, 60, At(2, 59, 59, 900), 120},
        {"fall, after the change", 120, 60, At(2, 0, 0, 200), 60},
        // Half-hour zones change by half an hour.
        {"half-hour change, before", 630, 660, At(11, 29, 59, 900), 630},
        {"half-hour change, after", 630, 660, At(12, 0, 0, 200), 660},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        OffsetTracker zone;
        EXPECT_FALSE(zone.OffsetOf(c.Local));  // nothing known yet
        zone.OnPoll(At(0, 59, 59, 500), c.Before);
        zone.OnPoll(At(1, 0, 0, 500), c.After);
        EXPECT_EQ(zone.OffsetOf(c.Local), c.Expected);
        // The next poll settles on the new offset.
        zone.OnPoll(At(1, 0, 1, 500), c.After);
        EXPECT_EQ(zone.OffsetOf(c.Local + kOneSecond), c.After);
    }
}

TEST(TimeZoneOffset, AnUnknownOffsetKeepsTheLastAndAFixedOneHolds) {
    OffsetTracker zone;
    zone.OnPoll(At(12, 0), std::nullopt);
    EXPECT_FALSE(zone.OffsetOf(At(12, 0)));
    zone.OnPoll(At(12, 1), 60);
    zone.OnPoll(At(12, 2), std::nullopt);
    EXPECT_EQ(zone.OffsetOf(At(13, 2)), 60);

    // An offset read off records that may have waited only raises it.
    zone.OnPoll(At(12, 3), 30, /*onlyRaise=*/true);
    EXPECT_EQ(zone.OffsetOf(At(13, 3)), 60);
    zone.OnPoll(At(12, 4), 120, /*onlyRaise=*/true);
    EXPECT_EQ(zone.OffsetOf(At(14, 4)), 120);
    zone.OnPoll(At(12, 5), 60);
    EXPECT_EQ(zone.OffsetOf(At(13, 5)), 60);

    OffsetTracker fixed;
    fixed.SetFixed(-480);
    EXPECT_EQ(fixed.OffsetOf(At(4, 0)), -480);
    fixed.OnPoll(At(12, 0), std::nullopt);
    EXPECT_EQ(fixed.OffsetOf(At(4, 0)), -480);
}

TEST(TimeZoneOffset, TimesAsPeopleTypeThem) {
    struct Case {
        const char* Text;
        bool Valid;
        int64_t Ticks;
        std::optional<int> Offset;
    };
    const int64_t base = base::TicksFromCivil(2026, 3, 1, 13, 0, 12);
    const Case cases[] = {
        {"2026-03-01T13:00:12", true, base, std::nullopt},
        {"2026-03-01 13:00:12", true, base, std::nullopt},
        {"2026-03-01T13:00:12.2", true, base + 2'000'000, std::nullopt},
        {"2026-03-01T13:00:12.1234567", true, base + 1'234'567, std::nullopt},
        {"2026-03-01T13:00:12Z", true, base, 0},
        {"2026-03-01T13:00:12.200+01:00", true, base + 2'000'000, 60},
        {"2026-03-01T13:00:12-05:30", true, base, -330},
        {"2026-03-01T13:00:12.12345678", false, 0, std::nullopt},
        {"2026-03-01T13:00:12.", false, 0, std::nullopt},
        {"2026-02-29T13:00:12", false, 0, std::nullopt},
        {"2026-03-01T24:00:00", false, 0, std::nullopt},
        {"2026-03-01T13:00", false, 0, std::nullopt},
        {"2026-03-01T13:00:12+0100", false, 0, std::nullopt},
        {"2026-03-01T13:00:12+15:00", false, 0, std::nullopt},
        {"2026-03-01T13:00:12 CET", false, 0, std::nullopt},
        {"yesterday", false, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        int64_t ticks = -1;
        std::optional<int> offset = 999;
        ASSERT_EQ(base::ParseIsoTime(c.Text, &ticks, &offset), c.Valid);
        if (!c.Valid) continue;
        EXPECT_EQ(ticks, c.Ticks);
        EXPECT_EQ(offset, c.Offset);
    }
}

}  // namespace
}  // namespace quorvel::client
