// The run-time library's time conversions, exact over the Gregorian calendar.
#include "platform/sim/sim.h"

namespace {

constexpr LONGLONG kTicksPerDay = 86400LL * sim::kTicksPerSecond;
// Days from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kDays1601To1970 = 134774;
constexpr LONGLONG kSeconds1601To1970 = kDays1601To1970 * 86400;

LONGLONG FloorDiv(LONGLONG a, LONGLONG b) {
    LONGLONG q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
LONGLONG DaysFromCivil(LONGLONG y, unsigned m, unsigned d) {
    y -= m <= 2;
    const LONGLONG era = FloorDiv(y, 400);
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<LONGLONG>(doe) - 719468;
}

void CivilFromDays(LONGLONG z, LONGLONG* y, unsigned* m, unsigned* d) {
    z += 719468;
    const LONGLONG era = FloorDiv(z, 146097);
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<LONGLONG>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

namespace sim {

LONGLONG SystemTimeFromUtc(int year, int month, int day, int hour, int minute, int second,
                           int millisecond) {
    const LONGLONG days = DaysFromCivil(year, month, day) + kDays1601To1970;
    return days * kTicksPerDay +
           ((static_cast<LONGLONG>(hour) * 60 + minute) * 60 + second) * kTicksPerSecond +
           static_cast<LONGLONG>(millisecond) * kTicksPerMillisecond;
}

}  // namespace sim

VOID NTAPI RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields) {
    const LONGLONG ticks = Time->QuadPart;
    const LONGLONG days = FloorDiv(ticks, kTicksPerDay);
    const LONGLONG rest = ticks - days * kTicksPerDay;
    LONGLONG year;
    unsigned month, day;
    CivilFromDays(days - kDays1601To1970, &year, &month, &day);
    const LONGLONG seconds = rest / sim::kTicksPerSecond;
    TimeFields->Year = static_cast<CSHORT>(year);
    TimeFields->Month = static_cast<CSHORT>(month);
    TimeFields->Day = static_cast<CSHORT>(day);
    TimeFields->Hour = static_cast<CSHORT>(seconds / 3600);
    TimeFields->Minute = static_cast<CSHORT>(seconds / 60 % 60);
    TimeFields->Second = static_cast<CSHORT>(seconds % 60);
    TimeFields->Milliseconds =
        static_cast<CSHORT>(rest % sim::kTicksPerSecond / sim::kTicksPerMillisecond);
    // 1601-01-01 was a Monday; 0 is Sunday.
    TimeFields->Weekday = static_cast<CSHORT>((days % 7 + 7 + 1) % 7);
}

BOOLEAN NTAPI RtlTimeToSecondsSince1970(PLARGE_INTEGER Time, PULONG ElapsedSeconds) {
    const LONGLONG seconds = FloorDiv(Time->QuadPart, sim::kTicksPerSecond) - kSeconds1601To1970;
    if (seconds < 0 || seconds > 0xFFFFFFFFLL) return FALSE;
    *ElapsedSeconds = static_cast<ULONG>(seconds);
    return TRUE;
}
