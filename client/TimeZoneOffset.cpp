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

bool Digits(std::string_view text, size_t at, size_t count, int* value) {
    if (at + count > text.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

bool InRange(int offsetMinutes) {
    return offsetMinutes >= kMinOffsetMinutes && offsetMinutes <= kMaxOffsetMinutes;
}

}  // namespace

int OffsetFromBias(int64_t biasTicks) { return static_cast<int>(-biasTicks / kTicksPerMinute); }

int64_t BiasFromOffset(int offsetMinutes) { return -int64_t{offsetMinutes} * kTicksPerMinute; }

std::string FormatOffset(int offsetMinutes) {
    const int magnitude = std::abs(offsetMinutes);
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    return text;
}

std::optional<int> ParseOffset(std::string_view text) {
    int h, m;
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || !Digits(text, 1, 2, &h) ||
        text[3] != ':' || !Digits(text, 4, 2, &m) || m > 59) {
        return std::nullopt;
    }
    const int minutes = text[0] == '-' ? -(h * 60 + m) : h * 60 + m;
    if (!InRange(minutes)) return std::nullopt;
    return minutes;
}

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
    if (quarters < kMinOffsetMinutes / 15 || quarters > kMaxOffsetMinutes / 15) return std::nullopt;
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
        const int64_t utc = localTicks + BiasFromOffset(offset);
        return utc >= previousPollUtc_ - kPollSlack && utc <= pollUtc_ + kPollSlack;
    };
    if (between(*current_) || !between(*previous_)) return current_;
    return previous_;
}

bool ParseIsoTime(std::string_view text, int64_t* ticks, std::optional<int>* offsetMinutes) {
    int y, mo, d, h, mi, s;
    if (text.size() < 19 || !Digits(text, 0, 4, &y) || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
        text[7] != '-' || !Digits(text, 8, 2, &d) || (text[10] != 'T' && text[10] != ' ') ||
        !Digits(text, 11, 2, &h) || text[13] != ':' || !Digits(text, 14, 2, &mi) ||
        text[16] != ':' || !Digits(text, 17, 2, &s)) {
        return false;
    }
    if (y < 1601 || mo < 1 || mo > 12 || d < 1 ||
        static_cast<unsigned>(d) > base::DaysInMonth(y, static_cast<unsigned>(mo)) || h > 23 ||
        mi > 59 || s > 59) {
        return false;
    }
    int64_t t =
        base::TicksFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, s);
    size_t at = 19;
    if (at < text.size() && text[at] == '.') {
        ++at;
        int64_t fraction = 0;
        size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            if (++digits > 7) return false;
            fraction = fraction * 10 + (text[at++] - '0');
        }
        if (digits == 0) return false;
        for (; digits < 7; ++digits) fraction *= 10;
        t += fraction;
    }
    offsetMinutes->reset();
    if (at < text.size()) {
        const std::string_view zone = text.substr(at);
        if (zone == "Z" || zone == "z") {
            *offsetMinutes = 0;
        } else if (auto minutes = ParseOffset(zone)) {
            *offsetMinutes = *minutes;
        } else {
            return false;
        }
    }
    *ticks = t;
    return true;
}

}  // namespace quorvel::client
