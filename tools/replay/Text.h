// Small text helpers of the replay: trimming and number parsing, without
// locale. Conversions and case folding are the base's (base/Utf.h,
// base/CaseFold.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::replay {

std::string_view Trim(std::string_view text);

// Whole-string decimal (or 0x-prefixed hexadecimal) numbers; no sign, no
// blanks, no overflow.
bool ParseUnsigned(std::string_view text, uint64_t* value);
bool ParseUnsigned32(std::string_view text, uint32_t* value);
bool ParseHex(std::string_view text, uint64_t* value);

}  // namespace quorvel::replay
