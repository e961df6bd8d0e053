#include "client/ValueData.h"

#include <cstring>

#include "base/Utf.h"
#include "base/ValueTypes.h"
#include "platform/valuetypes.h"

namespace quorvel::client {

namespace {

DecodedValue Hex(std::span<const uint8_t> data, std::string problem) {
    DecodedValue v;
    v.Kind = ValueKind::Hex;
    v.Hex = HexOf(data);
    v.Problem = std::move(problem);
    return v;
}

std::u16string UnitsOf(std::span<const uint8_t> data) {
    std::u16string units(data.size() / 2, u'\0');
    std::memcpy(units.data(), data.data(), units.size() * 2);
    return units;
}

// REG_SZ / REG_EXPAND_SZ: the terminating NULs (writers often store more
// than one) are dropped; a NUL inside, an odd length or an unpaired
// surrogate is not text.
DecodedValue DecodeString(std::span<const uint8_t> data) {
    if (data.size() % 2 != 0) return Hex(data, "odd length " + std::to_string(data.size()));
    std::u16string units = UnitsOf(data);
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    if (units.find(u'\0') != std::u16string::npos) return Hex(data, "NUL inside the string");
    if (!base::IsWellFormedUtf16(units)) return Hex(data, "unpaired surrogate");
    DecodedValue v;
    v.Kind = ValueKind::Text;
    v.Text = base::Utf16ToUtf8Lossy(units);
    v.Hex = HexOf(data);
    return v;
}

// REG_MULTI_SZ: strings separated by NUL, the list ended by an empty
// string. Trailing empties are the terminators; empties inside are kept.
DecodedValue DecodeMultiString(std::span<const uint8_t> data) {
    if (data.size() % 2 != 0) return Hex(data, "odd length " + std::to_string(data.size()));
    std::u16string units = UnitsOf(data);
    if (!base::IsWellFormedUtf16(units)) return Hex(data, "unpaired surrogate");
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    DecodedValue v;
    v.Kind = ValueKind::Strings;
    v.Hex = HexOf(data);
    if (units.empty()) return v;
    size_t start = 0;
    for (;;) {
        size_t end = units.find(u'\0', start);
        v.Strings.push_back(base::Utf16ToUtf8Lossy(std::u16string_view(units).substr(
            start, end == std::u16string::npos ? std::u16string::npos : end - start)));
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return v;
}

DecodedValue DecodeNumber(std::span<const uint8_t> data, size_t width, bool bigEndian,
                          uint32_t type) {
    if (data.size() != width) {
        return Hex(data, base::ValueTypeName(type) + " of " + std::to_string(data.size()) +
                             " bytes instead of " + std::to_string(width));
    }
    uint64_t n = 0;
    for (size_t i = 0; i < width; ++i) {
        const size_t k = bigEndian ? i : width - 1 - i;
        n = (n << 8) | data[k];
    }
    DecodedValue v;
    v.Kind = ValueKind::Number;
    v.Number = n;
    v.Hex = HexOf(data);
    return v;
}

}  // namespace

std::string HexOf(std::span<const uint8_t> data) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(data.size() * 2);
    for (uint8_t b : data) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

const char* ValueKindName(ValueKind kind) {
    switch (kind) {
        case ValueKind::None:
            return "none";
        case ValueKind::Text:
            return "text";
        case ValueKind::Strings:
            return "strings";
        case ValueKind::Number:
            return "number";
        case ValueKind::Hex:
            return "hex";
    }
    return "hex";
}

DecodedValue DecodeValueData(uint32_t type, std::span<const uint8_t> data) {
    if (data.empty()) return DecodedValue{};
    switch (type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            return DecodeString(data);
        case REG_MULTI_SZ:
            return DecodeMultiString(data);
        case REG_DWORD:
            return DecodeNumber(data, 4, false, type);
        case REG_DWORD_BIG_ENDIAN:
            return DecodeNumber(data, 4, true, type);
        case REG_QWORD:
            return DecodeNumber(data, 8, false, type);
        default:
            return Hex(data, "");
    }
}

}  // namespace quorvel::client
