#include "base/CaseFold.h"

#include <cstdint>
#include <cstring>

namespace quorvel::base {

namespace {

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

char16_t FoldCase(char16_t c) {
    if (c >= u'a' && c <= u'z') return c - (u'a' - u'A');
    if (c < 0x80) return c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;  // Latin-1
    if (c == 0xFF) return 0x178;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;  // Greek
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;                // Cyrillic
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    return c;
}

std::u16string FoldCase(std::u16string_view name) {
    std::u16string folded(name);
    char16_t* units = folded.data();
    const size_t size = folded.size();
    size_t i = 0;
    // Registry paths are mostly ASCII: four units at a time while they are,
    // each of a..z moved down by 0x20 (no lane can carry into the next).
    constexpr uint64_t kHigh = 0xFF80FF80FF80FF80ull;
    constexpr uint64_t kBelowA = 0x001F001F001F001Full;  // 0x80 - 'a'
    constexpr uint64_t kAboveZ = 0x0005000500050005ull;  // 0x80 - 'z' - 1
    constexpr uint64_t kBit7 = 0x0080008000800080ull;
    for (; i + 4 <= size; i += 4) {
        uint64_t word;
        std::memcpy(&word, units + i, sizeof(word));
        if ((word & kHigh) != 0) {
            for (size_t j = i; j < i + 4; ++j) units[j] = FoldCase(units[j]);
            continue;
        }
        const uint64_t lower = (word + kBelowA) & ~(word + kAboveZ) & kBit7;
        word ^= lower >> 2;
        std::memcpy(units + i, &word, sizeof(word));
    }
    for (; i < size; ++i) units[i] = FoldCase(units[i]);
    return folded;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    }
    return true;
}

bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithIgnoreAsciiCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           EqualsIgnoreAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace quorvel::base
