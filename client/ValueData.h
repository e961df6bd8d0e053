// Set-value data for people: text for the string types, numbers for the
// number types, hex for everything else and for anything malformed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quorvel::client {

enum class ValueKind {
    None,     // no data bytes
    Text,     // REG_SZ, REG_EXPAND_SZ: Text
    Strings,  // REG_MULTI_SZ: Strings
    Number,   // REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_QWORD: Number
    Hex,      // any other type, or data that does not fit its type
};

struct DecodedValue {
    ValueKind Kind = ValueKind::None;
    std::string Text;                  // UTF-8
    std::vector<std::string> Strings;  // UTF-8
    uint64_t Number = 0;
    std::string Hex;      // every data byte, two lower-case digits each
    std::string Problem;  // why typed data fell back to hex; empty otherwise
};

DecodedValue DecodeValueData(uint32_t type, std::span<const uint8_t> data);

// "kind" names used in the outputs: none, text, strings, number, hex.
const char* ValueKindName(ValueKind kind);

std::string HexOf(std::span<const uint8_t> data);

}  // namespace quorvel::client
