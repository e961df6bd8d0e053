// Civil dates and system time: fixed points of the calendar (1601, 1970,
// leap days, the end of 32-bit seconds in 2106, the last year of the
// platform's time fields, 30827) and every day between 1601 and 2500.
#include <gtest/gtest.h>

#include "base/CivilTime.h"

namespace quorvel::base {
namespace {

TEST(CivilTime, FixedDates) {
    struct Case {
        int64_t Year;
        unsigned Month;
        unsigned Day;
        int64_t DaysSince1970;
    };
    const Case cases[] = {
        {1601, 1, 1, -134774}, {1899, 12, 31, -25568},  {1900, 2, 28, -25509},
        {1900, 3, 1, -25508},  {1969, 12, 31, -1},      {1970, 1, 1, 0},
        {2000, 2, 29, 11016},  {2000, 3, 1, 11017},     {2024, 2, 29, 19782},
        {2106, 2, 7, 49710},   {9999, 12, 31, 2932896}, {30827, 12, 31, 10540167},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Year << "-" << c.Month << "-" << c.Day);
        EXPECT_EQ(DaysFromCivil(c.Year, c.Month, c.Day), c.DaysSince1970);
        const CivilDate date = CivilFromDays(c.DaysSince1970);
        EXPECT_EQ(date.Year, c.Year);
        EXPECT_EQ(date.Month, c.Month);
        EXPECT_EQ(date.Day, c.Day);
    }
}

TEST(CivilTime, EveryDayFollowsTheOneBefore) {
    CivilDate expected{1601, 1, 1};
    for (int64_t days = DaysFromCivil(1601, 1, 1); days <= DaysFromCivil(2500, 12, 31); ++days) {
        const CivilDate date = CivilFromDays(days);
        ASSERT_EQ(date.Year, expected.Year) << days;
        ASSERT_EQ(date.Month, expected.Month) << days;
        ASSERT_EQ(date.Day, expected.Day) << days;
        ASSERT_EQ(DaysFromCivil(date.Year, date.Month, date.Day), days);
        if (++expected.Day > DaysInMonth(expected.Year, expected.Month)) {
            expected.Day = 1;
            if (++expected.Month > 12) {
                expected.Month = 1;
                ++expected.Year;
            }
        }
    }
}

TEST(CivilTime, LeapYears) {
    EXPECT_TRUE(IsLeapYear(1604));
    EXPECT_FALSE(IsLeapYear(1700));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(2100));
    EXPECT_EQ(DaysInMonth(2000, 2), 29u);
    EXPECT_EQ(DaysInMonth(2100, 2), 28u);
    EXPECT_EQ(DaysInMonth(2023, 12), 31u);
}

TEST(CivilTime, SystemTimeOfAMoment) {
    EXPECT_EQ(TicksFromCivil(1601, 1, 1), 0);
    EXPECT_EQ(TicksFromCivil(1970, 1, 1), kTicks1601To1970);
    EXPECT_EQ(kTicks1601To1970, 116444736000000000);
    EXPECT_EQ(TicksFromCivil(2000, 1, 2, 0, 0, 1), 125912448010000000);
    // The last second that 32-bit seconds since 1970 can count.
    EXPECT_EQ(TicksFromCivil(2106, 2, 7, 6, 28, 15),
              kTicks1601To1970 + int64_t{0xFFFFFFFF} * kTicksPerSecond);
    EXPECT_EQ(TicksFromCivil(2026, 3, 1, 12, 0, 0, 250) - TicksFromCivil(2026, 3, 1),
              12 * 3600 * kTicksPerSecond + 250 * kTicksPerMillisecond);
    EXPECT_EQ(TicksFromCivil(30827, 12, 31, 23, 59, 59, 999) / kTicksPerDay,
              DaysFromCivil(30827, 12, 31) + kDays1601To1970);
}

TEST(CivilTime, FloorDivisionRoundsDown) {
    EXPECT_EQ(FloorDiv(7, 2), 3);
    EXPECT_EQ(FloorDiv(-7, 2), -4);
    EXPECT_EQ(FloorDiv(-8, 2), -4);
    EXPECT_EQ(FloorDiv(-1, kTicksPerDay), -1);
}

}  // namespace
}  // namespace quorvel::base
