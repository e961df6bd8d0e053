// Civil dates and the kernel's clock: system time counts 100-ns ticks since
// 1601-01-01 00:00 UTC, over the proleptic Gregorian calendar.
#pragma once

#include <cstdint>

namespace quorvel::base {

inline constexpr int64_t kTicksPerMillisecond = 10'000;
inline constexpr int64_t kTicksPerSecond = 1'000 * kTicksPerMillisecond;
inline constexpr int64_t kSecondsPerDay = 86'400;
inline constexpr int64_t kTicksPerDay = kSecondsPerDay * kTicksPerSecond;
// From 1601-01-01 to the Unix epoch, 1970-01-01.
inline constexpr int64_t kDays1601To1970 = 134'774;
inline constexpr int64_t kSeconds1601To1970 = kDays1601To1970 * kSecondsPerDay;
inline constexpr int64_t kTicks1601To1970 = kSeconds1601To1970 * kTicksPerSecond;

struct CivilDate {
    int64_t Year;
    unsigned Month;  // 1 to 12
    unsigned Day;    // 1 to 31
};

// Floor division, for days and seconds before an epoch.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0) && ((a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a civil date (negative before it), and back:
// the era-based formulas, exact for every year an int64_t holds days of.
constexpr int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = FloorDiv(year, 400);
    const auto yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr CivilDate CivilFromDays(int64_t days) {
    days += 719468;
    const int64_t era = FloorDiv(days, 146097);
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool IsLeapYear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr unsigned DaysInMonth(int64_t year, unsigned month) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// System time of a civil moment, UTC.
constexpr int64_t TicksFromCivil(int64_t year, unsigned month, unsigned day, int64_t hour = 0,
                                 int64_t minute = 0, int64_t second = 0, int64_t millisecond = 0) {
    return (DaysFromCivil(year, month, day) + kDays1601To1970) * kTicksPerDay +
           ((hour * 60 + minute) * 60 + second) * kTicksPerSecond +
           millisecond * kTicksPerMillisecond;
}

static_assert(kSeconds1601To1970 == 11'644'473'600);
static_assert(DaysFromCivil(1601, 1, 1) == -kDays1601To1970);

}  // namespace quorvel::base
