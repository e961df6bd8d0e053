#include "base/Utf.h"

#include <cstdint>

namespace quorvel::base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Writes the code point's UTF-8 form at at; the end of what it wrote.
char* PutUtf8(char32_t cp, char* at) {
    if (cp < 0x80) {
        *at++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *at++ = static_cast<char>(0xC0 | (cp >> 6));
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *at++ = static_cast<char>(0xE0 | (cp >> 12));
        *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *at++ = static_cast<char>(0xF0 | (cp >> 18));
        *at++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return at;
}

void AppendUtf16(char32_t cp, std::u16string* out) {
    if (cp < 0x10000) {
        out->push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Length of the UTF-8 sequence a lead byte starts, 0 when it cannot lead
// (a continuation byte, C0 and C1, which only start overlong forms, and F5
// and above, which start code points past U+10FFFF).
size_t SequenceLength(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// The well-formed sequence at text[at], or 0 when there is none.
size_t DecodeAt(std::string_view text, size_t at, char32_t* cp) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const size_t length = SequenceLength(lead);
    if (length == 0 || at + length > text.size()) return 0;
    if (length == 1) {
        *cp = lead;
        return 1;
    }
    char32_t value = length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (size_t k = 1; k < length; ++k) {
        const auto cont = static_cast<unsigned char>(text[at + k]);
        if ((cont & 0xC0) != 0x80) return 0;
        value = (value << 6) | (cont & 0x3F);
    }
    const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    if (overlong || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return 0;
    *cp = value;
    return length;
}

}  // namespace

bool Utf16ToUtf8(std::u16string_view text, UtfPolicy policy, std::string* out) {
    // At most three bytes per unit (a pair's four bytes come from two), so
    // the output is sized once and written without a check per byte.
    out->resize(text.size() * 3);
    char* const begin = out->data();
    char* at = begin;
    bool wellFormed = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u < 0x80) {
            *at++ = static_cast<char>(u);
        } else if (IsHigh(u) && i + 1 < text.size() && IsLow(text[i + 1])) {
            at = PutUtf8(
                0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00), at);
            ++i;
        } else if (IsHigh(u) || IsLow(u)) {
            if (policy == UtfPolicy::Strict) {
                out->resize(static_cast<size_t>(at - begin));  // what came before
                return false;
            }
            at = PutUtf8(kReplacement, at);
            wellFormed = false;
        } else {
            at = PutUtf8(u, at);
        }
    }
    out->resize(static_cast<size_t>(at - begin));
    return wellFormed;
}

bool Utf8ToUtf16(std::string_view text, UtfPolicy policy, std::u16string* out) {
    out->clear();
    out->reserve(text.size());
    bool wellFormed = true;
    size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const size_t length = DecodeAt(text, i, &cp);
        if (length == 0) {
            if (policy == UtfPolicy::Strict) return false;
            out->push_back(static_cast<char16_t>(kReplacement));
            wellFormed = false;
            ++i;
            continue;
        }
        AppendUtf16(cp, out);
        i += length;
    }
    return wellFormed;
}

std::string Utf16ToUtf8Lossy(std::u16string_view text) {
    std::string out;
    Utf16ToUtf8(text, UtfPolicy::Lossy, &out);
    return out;
}

std::u16string Utf8ToUtf16Lossy(std::string_view text) {
    std::u16string out;
    Utf8ToUtf16(text, UtfPolicy::Lossy, &out);
    return out;
}

bool IsWellFormedUtf16(std::u16string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (IsHigh(text[i])) {
            if (i + 1 >= text.size() || !IsLow(text[i + 1])) return false;
            ++i;
        } else if (IsLow(text[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace quorvel::base
