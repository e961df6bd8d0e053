// The safe counted-string routines that the drivers carry: copy, append of a
// NUL-terminated string, append of a counted string, and the copy of a counted
// string into a NUL-terminated buffer. Each case checks the status, what the
// destination holds and that nothing past its capacity was touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/safestring.h"

namespace quorvel::simtest {
namespace {

// Runs tables of good and malformed counted strings through the safe string routines and compares
// status, content and the memory behind the destination. The filler unit defined here covers each
// buffer before a call, so a write past the capacity leaves a visible change. Small helpers build
// either a correct UNICODE_STRING over a test's own text or one with arbitrary lengths. The tables
// pin down a difference between the routines: a malformed source empties the destination of a copy
// but leaves that of an append as it was.
constexpr char16_t kGuardUnit = u'#';

// A destination with guard units behind its capacity.
struct Destination {
    // The capacity is in bytes and the storage in units: 8 bytes give 4 usable units and 8 guard
    // units behind them. The initial content has to fit the capacity, as nothing here checks it.
    // The string points into storage, which must not be resized or replaced while the string is in
    // use.
    explicit Destination(USHORT capacityBytes, std::u16string content = u"")
        : storage(capacityBytes / 2 + 8, kGuardUnit) {
        for (size_t i = 0; i < content.size(); ++i) storage[i] = content[i];
        string.Buffer = storage.data();
        string.Length = static_cast<USHORT>(content.size() * 2);
        string.MaximumLength = capacityBytes;
    }
    // Goes by Length and not by a NUL, so embedded NUL units are kept. An odd Length is rounded
    // down to whole units. The unsigned divisor avoids a narrowing conversion from int inside the
    // braces.
    std::u16string Content() const { return {string.Buffer, string.Length / 2u}; }
    bool GuardIntact() const {
        // Starts at the first unit past the capacity: unit 5 for a capacity of 10 bytes. Unused
        // units inside the capacity are not examined.
        for (size_t i = string.MaximumLength / 2; i < storage.size(); ++i) {
            if (storage[i] != kGuardUnit) return false;
        }
        return true;
    }
    std::u16string storage;
    UNICODE_STRING string{};
};

// Borrows the characters, so the text must outlive the result and stay unmodified in size. The
// reference is not const because Buffer needs a writable pointer. Capacity equals length, with no
// NUL counted, and the text may have at most 32767 units to fit the 16-bit byte lengths.
UNICODE_STRING Counted(std::u16string& text) {
    return {static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
            text.data()};
}

// Takes the three fields as they are, so that a test can describe strings whose lengths contradict
// each other or lack a buffer.
UNICODE_STRING Raw(USHORT length, USHORT capacity, PWCH buffer) {
    return {length, capacity, buffer};
}

std::u16string Units(size_t count, char16_t unit = u'k') { return std::u16string(count, unit); }

// ---------------------------------------------------------------- copy

struct CopyCase {
    const char* name;
    USHORT destinationCapacity;
    std::u16string initial;
    std::u16string source;  // used when the source is well-formed
    bool malformed;         // use malformedSource instead
    USHORT badLength, badCapacity;
    bool nullBuffer;
    NTSTATUS status;
    std::u16string expected;
};

TEST(SafeStringTest, UnicodeStringCopy) {
    // Lengths are in bytes, so a capacity of 8 takes four units: "abcdef" is cut to "abcd" and
    // reported as an overflow. The malformed rows start with "old" and expect nothing, since a
    // refused source still empties the destination. A null buffer is accepted only when length and
    // capacity are both zero.
    const std::vector<CopyCase> cases = {
        {"empty source", 0xFFFE, u"old", u"", false, 0, 0, false, STATUS_SUCCESS, u""},
        {"replaces content", 0xFFFE, u"old text", u"new", false, 0, 0, false, STATUS_SUCCESS,
         u"new"},
        {"32767 units fill the buffer", 0xFFFE, u"", Units(32767), false, 0, 0, false,
         STATUS_SUCCESS, Units(32767)},
        {"cut at a small capacity", 8, u"", u"abcdef", false, 0, 0, false, STATUS_BUFFER_OVERFLOW,
         u"abcd"},
        {"odd source length", 0xFFFE, u"old", u"", true, 3, 4, false, STATUS_INVALID_PARAMETER,
         u""},
        {"odd source capacity", 0xFFFE, u"old", u"", true, 2, 5, false, STATUS_INVALID_PARAMETER,
         u""},
        {"length above capacity", 0xFFFE, u"old", u"", true, 6, 4, false, STATUS_INVALID_PARAMETER,
         u""},
        {"capacity above the limit", 0xFFFE, u"old", u"", true, 2, 0xFFFF, false,
         STATUS_INVALID_PARAMETER, u""},
        {"length without characters", 0xFFFE, u"old", u"", true, 2, 2, true,
         STATUS_INVALID_PARAMETER, u""},
        {"capacity without characters", 0xFFFE, u"old", u"", true, 0, 2, true,
         STATUS_INVALID_PARAMETER, u""},
        {"empty without characters", 0xFFFE, u"old", u"", true, 0, 0, true, STATUS_SUCCESS, u""},
    };
    // 80000 bytes, more than the largest capacity the table claims, 0xFFFF, so the malformed
    // headers still describe memory that exists.
    std::u16string backing = Units(40000, u'x');
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        Destination destination(c.destinationCapacity, c.initial);
        std::u16string source = c.source;
        UNICODE_STRING counted =
            c.malformed ? Raw(c.badLength, c.badCapacity, c.nullBuffer ? nullptr : backing.data())
                        : Counted(source);
        EXPECT_EQ(RtlUnicodeStringCopy(&destination.string, &counted), c.status);
        EXPECT_EQ(destination.Content(), c.expected);
        // Only Length may change; the capacity has to survive success, truncation and refusal
        // alike.
        EXPECT_EQ(destination.string.MaximumLength, c.destinationCapacity);
        EXPECT_TRUE(destination.GuardIntact());
    }
}

TEST(SafeStringTest, CopyCopiesEmbeddedNulUnits) {
    Destination destination(0xFFFE);
    // The explicit count is needed because a string built from the literal alone would end at the
    // first NUL and hold just one unit.
    std::u16string source(u"a\0b", 3);
    UNICODE_STRING counted = Counted(source);
    EXPECT_EQ(RtlUnicodeStringCopy(&destination.string, &counted), STATUS_SUCCESS);
    EXPECT_EQ(destination.Content(), source);
}

TEST(SafeStringTest, MalformedDestinationIsLeftAlone) {
    std::u16string source = u"abc";
    UNICODE_STRING counted = Counted(source);
    Destination odd(0xFFFE, u"keep");
    // Broken after construction, which itself makes a correct string. All three routines must
    // refuse it and leave even the odd Length as it is, unlike a bad source, which makes the copy
    // empty its destination.
    odd.string.Length = 3;
    EXPECT_EQ(RtlUnicodeStringCopy(&odd.string, &counted), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(odd.string.Length, 3);
    EXPECT_EQ(RtlUnicodeStringCat(&odd.string, &counted), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeStringCatString(&odd.string, u"\\"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(odd.string.Length, 3);
    // Read from the storage directly, because Content would turn the odd Length of 3 into a single
    // unit.
    EXPECT_EQ(odd.storage.substr(0, 4), u"keep");
}

// ---------------------------------------------------------------- appends

struct AppendCase {
    const char* name;
    USHORT destinationCapacity;
    std::u16string initial;
    std::u16string appended;
    NTSTATUS status;
    std::u16string expected;
};

TEST(SafeStringTest, UnicodeStringCatString) {
    // A capacity of 10 bytes is 5 units. With "abc" in place two are free, so "de" fits and "def"
    // is cut to "de" with an overflow. No unit is set aside for a NUL: 32766 units plus a
    // separator fill the buffer with success. An empty append succeeds even when the buffer is
    // full.
    const std::vector<AppendCase> cases = {
        {"separator behind a key name", 0xFFFE, u"\\REGISTRY\\MACHINE", u"\\", STATUS_SUCCESS,
         u"\\REGISTRY\\MACHINE\\"},
        {"empty source", 0xFFFE, u"key", u"", STATUS_SUCCESS, u"key"},
        {"into an empty buffer", 0xFFFE, u"", u"abc", STATUS_SUCCESS, u"abc"},
        {"exactly fills the room", 10, u"abc", u"de", STATUS_SUCCESS, u"abcde"},
        {"cut at the room", 10, u"abc", u"def", STATUS_BUFFER_OVERFLOW, u"abcde"},
        {"separator into the last free unit", 0xFFFE, Units(32766), u"\\", STATUS_SUCCESS,
         Units(32766) + u"\\"},
        {"nothing into a full buffer", 0xFFFE, Units(32767), u"\\", STATUS_BUFFER_OVERFLOW,
         Units(32767)},
        {"empty source into a full buffer", 0xFFFE, Units(32767), u"", STATUS_SUCCESS,
         Units(32767)},
    };
    for (const AppendCase& c : cases) {
        SCOPED_TRACE(c.name);
        Destination destination(c.destinationCapacity, c.initial);
        EXPECT_EQ(RtlUnicodeStringCatString(&destination.string, c.appended.c_str()), c.status);
        EXPECT_EQ(destination.Content(), c.expected);
        EXPECT_TRUE(destination.GuardIntact());
    }
}

TEST(SafeStringTest, CatStringReadsAtMostTheUnitLimit) {
    // No NUL within the first 32767 units: the append stops at the limit.
    std::u16string source = Units(32767, u's') + u"tail";
    Destination destination(0xFFFE);
    EXPECT_EQ(RtlUnicodeStringCatString(&destination.string, source.c_str()),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(destination.Content(), Units(32767, u's'));
    EXPECT_TRUE(destination.GuardIntact());
}

TEST(SafeStringTest, UnicodeStringCat) {
    // In the row cut at the capacity, 32760 units leave room for 7 of the 10 appended. The last
    // row counts its units explicitly, as the NUL is ordinary data for a counted source.
    const std::vector<AppendCase> cases = {
        {"value name behind a separator", 0xFFFE, u"\\REGISTRY\\MACHINE\\", u"Value",
         STATUS_SUCCESS, u"\\REGISTRY\\MACHINE\\Value"},
        {"empty value name", 0xFFFE, u"key", u"", STATUS_SUCCESS, u"key"},
        {"exactly fills the room", 10, u"abc", u"de", STATUS_SUCCESS, u"abcde"},
        {"cut at the capacity", 0xFFFE, Units(32760), Units(10, u'v'), STATUS_BUFFER_OVERFLOW,
         Units(32760) + Units(7, u'v')},
        {"no unit into a full buffer", 0xFFFE, Units(32766) + u"\\", u"Value",
         STATUS_BUFFER_OVERFLOW, Units(32766) + u"\\"},
        {"embedded NUL units go along", 0xFFFE, u"k", std::u16string(u"a\0b", 3), STATUS_SUCCESS,
         std::u16string(u"ka\0b", 4)},
    };
    for (const AppendCase& c : cases) {
        SCOPED_TRACE(c.name);
        Destination destination(c.destinationCapacity, c.initial);
        // A local copy, since the table is const and Counted needs writable text.
        std::u16string appended = c.appended;
        UNICODE_STRING counted = Counted(appended);
        EXPECT_EQ(RtlUnicodeStringCat(&destination.string, &counted), c.status);
        EXPECT_EQ(destination.Content(), c.expected);
        EXPECT_TRUE(destination.GuardIntact());
    }
}

TEST(SafeStringTest, CatOfAMalformedSourceChangesNothing) {
    std::u16string backing = u"abcdef";
    // Odd length, odd capacity, length above capacity, capacity above the limit, and two null
    // buffers that claim a length or only a capacity. The last one shows that a length of zero
    // does not excuse a missing buffer.
    const std::vector<UNICODE_STRING> malformed = {
        Raw(3, 6, backing.data()),      Raw(2, 3, backing.data()), Raw(8, 6, backing.data()),
        Raw(2, 0xFFFF, backing.data()), Raw(2, 2, nullptr),        Raw(0, 2, nullptr)};
    for (const UNICODE_STRING& source : malformed) {
        SCOPED_TRACE(testing::Message() << source.Length << "/" << source.MaximumLength);
        Destination destination(0xFFFE, u"key\\");
        EXPECT_EQ(RtlUnicodeStringCat(&destination.string, &source), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(destination.Content(), u"key\\");
    }
}

// ---------------------------------------------------------------- copy into a buffer

TEST(SafeStringTest, StringCbCopyUnicodeString) {
    // The copied count is the number of source units expected in front of the terminating NUL, not
    // the size of the source.
    struct Case {
        const char* name;
        size_t sourceUnits;
        NTSTATUS status;
        size_t copiedUnits;
    };
    // The call gets 1024 bytes, which are 512 units, and one of them is kept for the NUL. So 511
    // characters are the most that fit, and with 512 the last is dropped and the status reports
    // it.
    const std::vector<Case> cases = {
        {"empty", 0, STATUS_SUCCESS, 0},
        {"short", 20, STATUS_SUCCESS, 20},
        {"511 characters fit", 511, STATUS_SUCCESS, 511},
        {"512 characters are cut", 512, STATUS_BUFFER_OVERFLOW, 511},
        {"600 characters are cut", 600, STATUS_BUFFER_OVERFLOW, 511},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string source = Units(c.sourceUnits, u'p');
        UNICODE_STRING counted = Counted(source);
        std::u16string buffer(1024, kGuardUnit);  // 512 units used, 512 guard
        EXPECT_EQ(RtlStringCbCopyUnicodeString(buffer.data(), 1024, &counted), c.status);
        EXPECT_EQ(buffer.substr(0, c.copiedUnits), Units(c.copiedUnits, u'p'));
        // The NUL follows the copied text directly, also after a cut, so the result is a
        // terminated string in both cases.
        EXPECT_EQ(buffer[c.copiedUnits], 0);
        // An ASSERT stops at the first damaged unit; an EXPECT could report hundreds of failures
        // for one overrun.
        for (size_t i = 512; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kGuardUnit) << i;
    }
}

TEST(SafeStringTest, StringCbCopyKeepsEmbeddedNulAndNoConversion) {
    // Five units, with a NUL in the middle and a lone high surrogate after it. Neither may end the
    // copy or be replaced, so the units have to pass through unread. The x is not a hex digit and
    // therefore ends the escape before it.
    std::u16string source(u"C:\0\xD800x", 5);
    UNICODE_STRING counted = Counted(source);
    std::u16string buffer(512, kGuardUnit);
    EXPECT_EQ(RtlStringCbCopyUnicodeString(buffer.data(), 1024, &counted), STATUS_SUCCESS);
    EXPECT_EQ(buffer.substr(0, 5), source);
    EXPECT_EQ(buffer[5], 0);
}

TEST(SafeStringTest, StringCbCopyOfAMalformedSourceLeavesAnEmptyString) {
    std::u16string backing = u"abcdef";
    const std::vector<UNICODE_STRING> malformed = {
        Raw(3, 6, backing.data()),       // odd length
        Raw(2, 5, backing.data()),       // odd capacity
        Raw(8, 6, backing.data()),       // length above capacity
        Raw(2, 0xFFFF, backing.data()),  // capacity above 0x7fff units
        Raw(2, 2, nullptr),              // characters missing
    };
    for (const UNICODE_STRING& source : malformed) {
        SCOPED_TRACE(testing::Message() << source.Length << "/" << source.MaximumLength);
        std::u16string buffer(512, kGuardUnit);
        EXPECT_EQ(RtlStringCbCopyUnicodeString(buffer.data(), 1024, &source),
                  STATUS_INVALID_PARAMETER);
        // Unlike a refused append, this leaves a terminated empty string, so the caller can read
        // the buffer whatever the status. The guard in the second unit shows that nothing beyond
        // the NUL was written.
        EXPECT_EQ(buffer[0], 0);
        EXPECT_EQ(buffer[1], kGuardUnit);
    }
}

TEST(SafeStringTest, StringCbCopyNeedsRoomForTheNul) {
    std::u16string source = u"abc";
    UNICODE_STRING counted = Counted(source);
    char16_t one[2] = {kGuardUnit, kGuardUnit};
    // One byte cannot hold even the NUL, so the size is refused and the buffer stays untouched.
    // Two bytes hold the NUL and no character, which counts as an overflow with an empty result.
    EXPECT_EQ(RtlStringCbCopyUnicodeString(one, 1, &counted), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(one[0], kGuardUnit);
    EXPECT_EQ(RtlStringCbCopyUnicodeString(one, 2, &counted), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(one[1], kGuardUnit);
}

}  // namespace
}  // namespace quorvel::simtest
