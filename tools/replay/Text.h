// Small text helpers of the replay: UTF-8 to UTF-16, ASCII case folding,
// trimming and number parsing, all without locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::replay {

// Malformed UTF-8 becomes U+FFFD, one per bad byte, so a damaged name still
// replays under a name close to the logged one.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix);

std::string_view Trim(std::string_view text);

// Whole-string decimal (or 0x-prefixed hexadecimal) numbers; no sign, no
// blanks, no overflow.
bool ParseUnsigned(std::string_view text, uint64_t* value);
bool ParseUnsigned32(std::string_view text, uint32_t* value);
bool ParseHex(std::string_view text, uint64_t* value);

}  // namespace quorvel::replay
