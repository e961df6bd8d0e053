#include "tools/replay/Text.h"

#include <limits>

#include "base/CaseFold.h"

namespace quorvel::replay {

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

bool ParseHex(std::string_view text, uint64_t* value) {
    if (text.empty() || text.size() > 16) return false;
    uint64_t result = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        result = (result << 4) | static_cast<uint64_t>(digit);
    }
    *value = result;
    return true;
}

bool ParseUnsigned(std::string_view text, uint64_t* value) {
    if (base::StartsWithIgnoreAsciiCase(text, "0x")) return ParseHex(text.substr(2), value);
    if (text.empty()) return false;
    uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (result > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

bool ParseUnsigned32(std::string_view text, uint32_t* value) {
    uint64_t wide = 0;
    if (!ParseUnsigned(text, &wide) || wide > std::numeric_limits<uint32_t>::max()) return false;
    *value = static_cast<uint32_t>(wide);
    return true;
}

}  // namespace quorvel::replay
