// Set-value data by type: text, numbers, hex, and every malformed shape
// (odd length, wrong width, NUL inside, unpaired surrogate) falling back to
// hex with the reason.
#include <gtest/gtest.h>

#include "RecordBytes.h"
#include "base/Names.h"
#include "client/ValueData.h"
#include "platform/valuetypes.h"

namespace quorvel::client {
namespace {

using test::Utf16Bytes;

std::vector<uint8_t> U16(std::u16string_view s) { return Utf16Bytes(s); }

struct ValueCase {
    const char* Label;
    uint32_t Type;
    std::vector<uint8_t> Data;
    ValueKind Kind;
    std::string Text;                  // Text kind
    std::vector<std::string> Strings;  // Strings kind
    uint64_t Number;                   // Number kind
    const char* Problem;               // Hex kind: part of the reason ("" none)
};

TEST(ValueData, DecodesEachTypeAndFallsBackToHexWhenMalformed) {
    using K = ValueKind;
    const std::u16string nulInside(u"ab\0cd\0", 6);
    const ValueCase cases[] = {
        {"no data", REG_SZ, {}, K::None, "", {}, 0, ""},
        {"REG_SZ with its NUL",
         REG_SZ,
         U16(std::u16string(u"Consolas\0", 9)),
         K::Text,
         "Consolas",
         {},
         0,
         ""},
        {"REG_SZ without a NUL", REG_SZ, U16(u"abc"), K::Text, "abc", {}, 0, ""},
        {"REG_SZ with several NULs at the end",
         REG_SZ,
         U16(std::u16string(u"x\0\0\0", 4)),
         K::Text,
         "x",
         {},
         0,
         ""},
        {"REG_SZ of just a NUL", REG_SZ, U16(std::u16string(1, u'\0')), K::Text, "", {}, 0, ""},
        {"REG_SZ outside ASCII",
         REG_SZ,
         U16(u"caf\u00e9 \U0001F600"),
         K::Text,
         "caf\xc3\xa9 \xf0\x9f\x98\x80",
         {},
         0,
         ""},
        {"REG_EXPAND_SZ",
         REG_EXPAND_SZ,
         U16(std::u16string(u"%SystemRoot%\\a.exe\0", 19)),
         K::Text,
         "%SystemRoot%\\a.exe",
         {},
         0,
         ""},
        {"REG_SZ of odd length", REG_SZ, {'a', 0, 'b', 0, 'c'}, K::Hex, "", {}, 0, "odd length 5"},
        {"REG_SZ with a NUL inside", REG_SZ, U16(nulInside), K::Hex, "", {}, 0, "NUL inside"},
        {"REG_SZ with an unpaired surrogate",
         REG_SZ,
         U16(u"a\xD800"
             u"b"),
         K::Hex,
         "",
         {},
         0,
         "surrogate"},
        {"REG_MULTI_SZ",
         REG_MULTI_SZ,
         U16(std::u16string(u"Tcpip\0Afd\0\0", 11)),
         K::Strings,
         "",
         {"Tcpip", "Afd"},
         0,
         ""},
        {"REG_MULTI_SZ empty list",
         REG_MULTI_SZ,
         U16(std::u16string(1, u'\0')),
         K::Strings,
         "",
         {},
         0,
         ""},
        {"REG_MULTI_SZ with an empty string inside",
         REG_MULTI_SZ,
         U16(std::u16string(u"a\0\0b\0\0", 6)),
         K::Strings,
         "",
         {"a", "", "b"},
         0,
         ""},
        {"REG_MULTI_SZ without terminators",
         REG_MULTI_SZ,
         U16(u"one"),
         K::Strings,
         "",
         {"one"},
         0,
         ""},
        {"REG_MULTI_SZ of odd length",
         REG_MULTI_SZ,
         {'a', 0, 0},
         K::Hex,
         "",
         {},
         0,
         "odd length 3"},
        {"REG_DWORD", REG_DWORD, {0x78, 0, 0, 0}, K::Number, "", {}, 120, ""},
        {"REG_DWORD all ones",
         REG_DWORD,
         {0xff, 0xff, 0xff, 0xff},
         K::Number,
         "",
         {},
         0xFFFFFFFFull,
         ""},
        {"REG_DWORD of 3 bytes",
         REG_DWORD,
         {1, 2, 3},
         K::Hex,
         "",
         {},
         0,
         "REG_DWORD of 3 bytes instead of 4"},
        {"REG_DWORD of 8 bytes",
         REG_DWORD,
         {1, 0, 0, 0, 0, 0, 0, 0},
         K::Hex,
         "",
         {},
         0,
         "instead of 4"},
        {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN, {0, 0, 1, 2}, K::Number, "", {}, 0x102, ""},
        {"REG_DWORD_BIG_ENDIAN of 2 bytes",
         REG_DWORD_BIG_ENDIAN,
         {0, 1},
         K::Hex,
         "",
         {},
         0,
         "instead of 4"},
        {"REG_QWORD",
         REG_QWORD,
         {0xb7, 0x2a, 0x72, 0x48, 0x8b, 0xa6, 0xd6, 0x01},
         K::Number,
         "",
         {},
         0x01d6a68b48722ab7ull,
         ""},
        {"REG_QWORD of 4 bytes",
         REG_QWORD,
         {1, 0, 0, 0},
         K::Hex,
         "",
         {},
         0,
         "REG_QWORD of 4 bytes instead of 8"},
        {"REG_BINARY", REG_BINARY, {0xde, 0xad, 0x01}, K::Hex, "", {}, 0, ""},
        {"REG_NONE with data", REG_NONE, {7}, K::Hex, "", {}, 0, ""},
        {"a type without a name", 0x1234, {1, 2}, K::Hex, "", {}, 0, ""},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.Label);
        const DecodedValue v = DecodeValueData(c.Type, c.Data);
        EXPECT_EQ(v.Kind, c.Kind);
        EXPECT_EQ(v.Hex, HexOf(c.Data));  // every byte is kept, whatever the kind
        switch (c.Kind) {
            case K::Text:
                EXPECT_EQ(v.Text, c.Text);
                break;
            case K::Strings:
                EXPECT_EQ(v.Strings, c.Strings);
                break;
            case K::Number:
                EXPECT_EQ(v.Number, c.Number);
                break;
            case K::Hex:
                if (*c.Problem) {
                    EXPECT_NE(v.Problem.find(c.Problem), std::string::npos) << v.Problem;
                } else {
                    EXPECT_EQ(v.Problem, "");
                }
                break;
            case K::None:
                break;
        }
    }
}

TEST(ValueData, HexIsTwoLowerCaseDigitsPerByte) {
    const std::vector<uint8_t> data{0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(HexOf(data), "000fa0ff");
}

}  // namespace
}  // namespace quorvel::client
