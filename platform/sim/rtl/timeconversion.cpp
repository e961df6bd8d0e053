// The run-time library's time conversions, exact over the Gregorian calendar.
#include "base/CivilTime.h"
#include "platform/sim/sim.h"
#include "platform/sim/verifier/internal.h"

namespace {

using quorvel::base::FloorDiv;
using quorvel::base::kDays1601To1970;
using quorvel::base::kSeconds1601To1970;
using quorvel::base::kTicksPerDay;

}  // namespace

namespace sim {

// Month and day are cast without a range check, so a negative one reaches TicksFromCivil as a huge
// unsigned number.
LONGLONG SystemTimeFromUtc(int year, int month, int day, int hour, int minute, int second,
                           int millisecond) {
    return quorvel::base::TicksFromCivil(year, static_cast<unsigned>(month),
                                         static_cast<unsigned>(day), hour, minute, second,
                                         millisecond);
}

}  // namespace sim

VOID NTAPI RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields) {
    sim::detail::RequireDocumentedIrql("RtlTimeToTimeFields");
    const LONGLONG ticks = Time->QuadPart;
    // Rounding down keeps rest between 0 and one day less a tick, even for times before 1601. For
    // -1 tick, days is -1 and rest is the last tick of that day, giving 23:59:59.999 on
    // 1600-12-31, a Sunday: (-1 + 7 + 1) % 7 is 0.
    const LONGLONG days = FloorDiv(ticks, kTicksPerDay);
    const LONGLONG rest = ticks - days * kTicksPerDay;
    // CivilFromDays counts from 1970, hence the shift.
    const quorvel::base::CivilDate date = quorvel::base::CivilFromDays(days - kDays1601To1970);
    const LONGLONG seconds = rest / sim::kTicksPerSecond;
    TimeFields->Year = static_cast<CSHORT>(date.Year);
    TimeFields->Month = static_cast<CSHORT>(date.Month);
    TimeFields->Day = static_cast<CSHORT>(date.Day);
    TimeFields->Hour = static_cast<CSHORT>(seconds / 3600);
    TimeFields->Minute = static_cast<CSHORT>(seconds / 60 % 60);
    TimeFields->Second = static_cast<CSHORT>(seconds % 60);
    TimeFields->Milliseconds =
        static_cast<CSHORT>(rest % sim::kTicksPerSecond / sim::kTicksPerMillisecond);
    // 1601-01-01 was a Monday; 0 is Sunday.
    TimeFields->Weekday = static_cast<CSHORT>((days % 7 + 7 + 1) % 7);
}

BOOLEAN NTAPI RtlTimeToSecondsSince1970(PLARGE_INTEGER Time, PULONG ElapsedSeconds) {
    sim::detail::RequireDocumentedIrql("RtlTimeToSecondsSince1970");
    // Rounding down matters just before 1970: half a second earlier gives -1 and fails, where
    // truncation would give 0 and succeed.
    const LONGLONG seconds = FloorDiv(Time->QuadPart, sim::kTicksPerSecond) - kSeconds1601To1970;
    // The result must fit in 32 unsigned bits. When it does not, *ElapsedSeconds is left
    // unwritten.
    if (seconds < 0 || seconds > 0xFFFFFFFFLL) return FALSE;
    *ElapsedSeconds = static_cast<ULONG>(seconds);
    return TRUE;
}
