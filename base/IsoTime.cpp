#include "base/IsoTime.h"

#include <cstdio>
#include <cstdlib>

#include "base/CivilTime.h"

namespace quorvel::base {

namespace {

constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;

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

bool ParseIsoTime(std::string_view text, int64_t* ticks, std::optional<int>* offsetMinutes) {
    int y, mo, d, h, mi, s;
    if (text.size() < 19 || !Digits(text, 0, 4, &y) || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
        text[7] != '-' || !Digits(text, 8, 2, &d) || (text[10] != 'T' && text[10] != ' ') ||
        !Digits(text, 11, 2, &h) || text[13] != ':' || !Digits(text, 14, 2, &mi) ||
        text[16] != ':' || !Digits(text, 17, 2, &s)) {
        return false;
    }
    if (y < 1601 || mo < 1 || mo > 12 || d < 1 ||
        static_cast<unsigned>(d) > DaysInMonth(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 ||
        s > 59) {
        return false;
    }
    int64_t t = TicksFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, s);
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

}  // namespace quorvel::base
