#include "tools/workload/CivilTime.h"

#include <charconv>

#include "base/CivilTime.h"

namespace quorvel::workload {

namespace {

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

}  // namespace

std::optional<int64_t> ParseUtcTime(std::string_view text) {
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.remove_suffix(1);
    int y, mo, d, h, mi, s;
    if (text.size() < 19 || !Digits(text, 0, 4, &y) || text[4] != '-' || !Digits(text, 5, 2, &mo) ||
        text[7] != '-' || !Digits(text, 8, 2, &d) || (text[10] != 'T' && text[10] != ' ') ||
        !Digits(text, 11, 2, &h) || text[13] != ':' || !Digits(text, 14, 2, &mi) ||
        text[16] != ':' || !Digits(text, 17, 2, &s)) {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || y < 1601) {
        return std::nullopt;
    }
    int64_t ticks =
        base::TicksFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, s);
    if (text.size() > 19) {
        if (text[19] != '.' || text.size() == 20 || text.size() > 27) return std::nullopt;
        int64_t fraction = 0;
        size_t digits = 0;
        for (size_t i = 20; i < text.size(); ++i, ++digits) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            fraction = fraction * 10 + (text[i] - '0');
        }
        for (; digits < 7; ++digits) fraction *= 10;
        ticks += fraction;
    }
    return ticks;
}

std::optional<int64_t> ParseSeconds(std::string_view text) {
    const size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
    if (fraction.size() > 7) return std::nullopt;
    int64_t seconds = 0;
    if (!whole.empty()) {
        auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
        if (ec != std::errc() || end != whole.data() + whole.size() || seconds < 0 ||
            seconds > 100LL * 365 * 86400) {
            return std::nullopt;
        }
    }
    int64_t ticks = 0;
    size_t digits = 0;
    for (char c : fraction) {
        if (c < '0' || c > '9') return std::nullopt;
        ticks = ticks * 10 + (c - '0');
        ++digits;
    }
    for (; digits < 7; ++digits) ticks *= 10;
    return seconds * base::kTicksPerSecond + ticks;
}

std::optional<int64_t> ParseTimeZoneBias(std::string_view text) {
    if (text == "UTC" || text == "utc" || text == "Z" || text == "z") return 0;
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') {
        return std::nullopt;
    }
    int h, m;
    // The offsets in use: UTC-12:00 to UTC+14:00, in quarter hours.
    if (!Digits(text, 1, 2, &h) || !Digits(text, 4, 2, &m) || m % 15 != 0 || m > 45) {
        return std::nullopt;
    }
    const int minutes = h * 60 + m;
    if (minutes > (text[0] == '+' ? 14 * 60 : 12 * 60)) return std::nullopt;
    const int64_t offset = minutes * 60 * base::kTicksPerSecond;
    return text[0] == '+' ? -offset : offset;
}

}  // namespace quorvel::workload
