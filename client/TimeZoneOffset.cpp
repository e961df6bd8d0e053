#include "client/TimeZoneOffset.h"

#include <cstdio>
#include <cstdlib>

#include "base/CivilTime.h"
#include "client/TimeFormat.h"

namespace quorvel::client {

namespace {

constexpr int64_t kTicksPerMinute = 60 * base::kTicksPerSecond;
constexpr int64_t kQuarterHour = 15 * kTicksPerMinute;
// How far a record may stand from its poll's clock and still count as made
// between two polls.
constexpr int64_t kPollSlack = kTicksPerMinute;

}  // namespace

std::optional<int64_t> TicksOf(const TimeStamp& t) {
    if (!IsPlausible(t)) return std::nullopt;
    if (static_cast<unsigned>(t.Day) > base::DaysInMonth(t.Year, static_cast<unsigned>(t.Month))) {
        return std::nullopt;
    }
    return base::TicksFromCivil(t.Year, static_cast<unsigned>(t.Month),
                                static_cast<unsigned>(t.Day), t.Hour, t.Minute, t.Second,
                                t.Milliseconds);
}

std::string FormatTicks(int64_t ticks) {
    const int64_t days = base::FloorDiv(ticks, base::kTicksPerDay) - base::kDays1601To1970;
    const int64_t inDay = ticks - base::FloorDiv(ticks, base::kTicksPerDay) * base::kTicksPerDay;
    const base::CivilDate date = base::CivilFromDays(days);
    const int64_t ms = inDay / base::kTicksPerMillisecond;
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lld",
                  static_cast<long long>(date.Year), date.Month, date.Day,
                  static_cast<long long>(ms / 3'600'000), static_cast<long long>(ms / 60'000 % 60),
                  static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    return text;
}

std::optional<int> OffsetFromPoll(int64_t newestLocalTicks, int64_t pollUtcTicks) {
    const int64_t difference = newestLocalTicks - pollUtcTicks - kPollSlack;
    // The quarter hour at or above the difference (ceiling division).
    const int64_t quarters = -base::FloorDiv(-difference, kQuarterHour);
    if (quarters < base::kMinOffsetMinutes / 15 || quarters > base::kMaxOffsetMinutes / 15)
        return std::nullopt;
    return static_cast<int>(quarters * 15);
}

void OffsetTracker::SetFixed(int offsetMinutes) {
    current_ = previous_ = offsetMinutes;
    polled_ = false;
}

void OffsetTracker::OnPoll(int64_t pollUtcTicks, std::optional<int> offsetMinutes, bool onlyRaise) {
    previous_ = current_;
    previousPollUtc_ = polled_ ? pollUtc_ : pollUtcTicks;
    pollUtc_ = pollUtcTicks;
    polled_ = true;
    if (offsetMinutes && !(onlyRaise && current_ && *offsetMinutes < *current_)) {
        current_ = offsetMinutes;
    }
    if (!previous_) previous_ = current_;
}

std::optional<int> OffsetTracker::OffsetOf(int64_t localTicks) const {
    if (!current_ || !polled_ || previous_ == current_) return current_;
    const auto between = [&](int offset) {
        const int64_t utc = localTicks + base::BiasFromOffset(offset);
        return utc >= previousPollUtc_ - kPollSlack && utc <= pollUtc_ + kPollSlack;
    };
    if (between(*current_) || !between(*previous_)) return current_;
    return previous_;
}

}  // namespace quorvel::client
