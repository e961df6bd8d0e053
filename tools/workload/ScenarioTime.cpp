#include "tools/workload/ScenarioTime.h"

#include <charconv>

#include "base/CivilTime.h"
#include "base/IsoTime.h"

namespace quorvel::workload {

std::optional<int64_t> ParseUtcTime(std::string_view text) {
    int64_t ticks = 0;
    std::optional<int> offset;
    if (!base::ParseIsoTime(text, &ticks, &offset) || (offset && *offset != 0)) {
        return std::nullopt;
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
    // The offsets in use: UTC-12:00 to UTC+14:00, in quarter hours.
    const auto minutes = base::ParseOffset(text);
    if (!minutes || *minutes % 15 != 0) return std::nullopt;
    return base::BiasFromOffset(*minutes);
}

}  // namespace quorvel::workload
