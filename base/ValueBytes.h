// The bytes a registry value holds: little-endian numbers (big-endian for
// REG_DWORD_BIG_ENDIAN), UTF-16LE strings each ended by one NUL unit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base {

std::vector<uint8_t> DwordBytes(uint32_t value);
std::vector<uint8_t> DwordBigEndianBytes(uint32_t value);
std::vector<uint8_t> QwordBytes(uint64_t value);
// The text's units, then one NUL.
std::vector<uint8_t> StringBytes(std::u16string_view text);
// Each string as StringBytes makes it, then the empty string that ends the list.
std::vector<uint8_t> MultiStringBytes(std::span<const std::u16string> strings);

}  // namespace quorvel::base
