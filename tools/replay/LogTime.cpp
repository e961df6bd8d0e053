#include "tools/replay/LogTime.h"

#include "base/CaseFold.h"
#include "base/CivilTime.h"
#include "tools/replay/Text.h"

namespace quorvel::replay {

namespace {

// Reads exactly `digits` decimal digits at *text.
bool TakeDigits(std::string_view* text, size_t digits, int* value) {
    if (text->size() < digits) return false;
    int result = 0;
    for (size_t i = 0; i < digits; ++i) {
        const char c = (*text)[i];
        if (c < '0' || c > '9') return false;
        result = result * 10 + (c - '0');
    }
    *value = result;
    text->remove_prefix(digits);
    return true;
}

bool TakeChar(std::string_view* text, char c) {
    if (text->empty() || text->front() != c) return false;
    text->remove_prefix(1);
    return true;
}

// "HH:MM:SS" then an optional fraction after "." or ",", 1 to 7 digits (more
// digits than 100 ns can hold are cut).
bool TakeClock(std::string_view* text, size_t hourDigits, int64_t* ticks) {
    int hour = 0, minute = 0, second = 0;
    if (!TakeDigits(text, hourDigits, &hour) || !TakeChar(text, ':') ||
        !TakeDigits(text, 2, &minute) || !TakeChar(text, ':') || !TakeDigits(text, 2, &second)) {
        return false;
    }
    if (hour > 23 || minute > 59 || second > 59) return false;
    int64_t fraction = 0;
    if (!text->empty() && (text->front() == '.' || text->front() == ',')) {
        text->remove_prefix(1);
        size_t count = 0;
        while (!text->empty() && text->front() >= '0' && text->front() <= '9') {
            if (count < 7) fraction = fraction * 10 + (text->front() - '0');
            ++count;
            text->remove_prefix(1);
        }
        if (count == 0) return false;
        for (size_t k = count; k < 7; ++k) fraction *= 10;
    }
    *ticks = ((hour * 60 + minute) * 60 + second) * base::kTicksPerSecond + fraction;
    return true;
}

}  // namespace

bool ParseDateTime(std::string_view text, int64_t* ticks) {
    text = Trim(text);
    int year = 0, month = 0, day = 0;
    if (!TakeDigits(&text, 4, &year) || !TakeChar(&text, '-') || !TakeDigits(&text, 2, &month) ||
        !TakeChar(&text, '-') || !TakeDigits(&text, 2, &day)) {
        return false;
    }
    if (year < 1601 || month < 1 || month > 12 || day < 1 ||
        day > static_cast<int>(base::DaysInMonth(year, static_cast<unsigned>(month)))) {
        return false;
    }
    if (!TakeChar(&text, ' ') && !TakeChar(&text, 'T')) return false;
    int64_t clock = 0;
    if (!TakeClock(&text, 2, &clock)) return false;
    TakeChar(&text, 'Z');
    if (!text.empty()) return false;
    *ticks = base::TicksFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
             clock;
    return true;
}

bool ParseTimeOfDay(std::string_view text, int64_t* ticks) {
    text = Trim(text);
    // The hour has one digit in 12-hour exports ("6:11:37 PM").
    const size_t hourDigits = text.size() > 1 && text[1] == ':' ? 1 : 2;
    int64_t clock = 0;
    if (!TakeClock(&text, hourDigits, &clock)) return false;
    text = Trim(text);
    if (text.empty()) {
        *ticks = clock;
        return true;
    }
    const bool pm = base::EqualsIgnoreAsciiCase(text, "PM");
    if (!pm && !base::EqualsIgnoreAsciiCase(text, "AM")) return false;
    const int64_t hour = clock / (3600 * base::kTicksPerSecond);
    if (hour < 1 || hour > 12) return false;
    const int64_t hour24 = (hour % 12) + (pm ? 12 : 0);
    *ticks = clock + (hour24 - hour) * 3600 * base::kTicksPerSecond;
    return true;
}

}  // namespace quorvel::replay
