/*
 * Turns numbers and UTF-16 text into byte vectors by shifting, so the result does not depend on
 * the host's byte order. The number functions stand alone; the string functions share two helpers
 * that append to a vector, low byte of a unit first.
 */
#include "base/ValueBytes.h"

namespace quorvel::base {

namespace {

void AppendUnits(std::u16string_view units, std::vector<uint8_t>* bytes) {
    for (char16_t unit : units) {
        bytes->push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes->push_back(static_cast<uint8_t>(unit >> 8));
    }
}

void AppendNul(std::vector<uint8_t>* bytes) { bytes->insert(bytes->end(), {0, 0}); }

}  // namespace

std::vector<uint8_t> DwordBytes(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

std::vector<uint8_t> DwordBigEndianBytes(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

std::vector<uint8_t> QwordBytes(uint64_t value) {
    std::vector<uint8_t> bytes(8);
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

std::vector<uint8_t> StringBytes(std::u16string_view text) {
    std::vector<uint8_t> bytes;
    // One more unit for the NUL and two bytes a unit: "ab" takes 6.
    bytes.reserve((text.size() + 1) * 2);
    AppendUnits(text, &bytes);
    AppendNul(&bytes);
    return bytes;
}

std::vector<uint8_t> MultiStringBytes(std::span<const std::u16string> strings) {
    std::vector<uint8_t> bytes;
    for (const std::u16string& s : strings) {
        AppendUnits(s, &bytes);
        AppendNul(&bytes);
    }
    // An empty list comes out as this NUL alone, 2 bytes; the one string "a" gives 61 00 00 00 00
    // 00.
    AppendNul(&bytes);
    return bytes;
}

}  // namespace quorvel::base
