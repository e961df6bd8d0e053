// DbgPrint's conversions, the 512-byte cut of one call and line capture.
#include <gtest/gtest.h>

#include "platform/sim/sim.h"

namespace quorvel::simtest {
namespace {

class DebugPrintTest : public ::testing::Test {
protected:
    void SetUp() override { sim::ResetKernel(); }
};

TEST_F(DebugPrintTest, KernelConversions) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\REGISTRY\\MACHINE\\Soft\u00e9");
    UNICODE_STRING counted = name;
    counted.Length = 8;  // a counted string prints its length only
    DbgPrint("A: %08x %x %X\n", 0xC0000023u, 0x2au, 0xABCDu);
    DbgPrint("B: %i %d %u\n", (int)0xC0000005, -7, 0xFFFFFFFFu);
    DbgPrint("C: %wZ|%wZ|%ws|%s|%c|%%\n", &name, &counted, u"wide", "narrow", 'z');
    DbgPrint("D: %i %i=>%i:%wZ\n", 1, 4, 1234, (PUNICODE_STRING) nullptr);
    const std::vector<std::string> expected = {
        "A: c0000023 2a ABCD",
        "B: -1073741819 -7 4294967295",
        "C: \\REGISTRY\\MACHINE\\Soft\xc3\xa9|\\REG|wide|narrow|z|%",
        "D: 1 4=>1234:(null)",
    };
    EXPECT_EQ(sim::DebugLines(), expected);
}

TEST_F(DebugPrintTest, LinesAreSplitAtLineFeeds) {
    DbgPrint("one");
    DbgPrint(" two\nthree\n");
    DbgPrint("\n");
    EXPECT_EQ(sim::DebugLines(), (std::vector<std::string>{"one two", "three", ""}));
    sim::ClearDebugLines();
    EXPECT_TRUE(sim::DebugLines().empty());
}

// One call sends at most 512 bytes of the kernel's output; what is cut goes,
// line feed included, and the next call's output runs on from the cut. The
// limit counts the kernel's bytes: a wide character is one (converted to the
// ANSI code page), however many bytes its UTF-8 in the capture takes.
struct CutCase {
    const char* Name;
    std::string Narrow;    // printed with %s
    std::u16string Wide;   // printed with %ws after it
    std::string Expected;  // the line, "next" being the following call's
};

class DebugPrintCutTest : public DebugPrintTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(DebugPrintCutTest, OneCallSendsAtMost512Bytes) {
    const CutCase& c = GetParam();
    DbgPrint("%s%ws\n", c.Narrow.c_str(), reinterpret_cast<const WCHAR*>(c.Wide.c_str()));
    DbgPrint("next\n");
    EXPECT_EQ(sim::DebugLines().front(), c.Expected);
}

const std::string k511(511, 'a');
const std::string k512(512, 'a');

INSTANTIATE_TEST_SUITE_P(
    Lengths, DebugPrintCutTest,
    ::testing::Values(
        CutCase{"Bytes511", k511, u"", k511}, CutCase{"Bytes512", k512, u"", k512 + "next"},
        CutCase{"Bytes513", std::string(513, 'a'), u"", k512 + "next"},
        // The 512th byte is a wide character: kept whole, as two UTF-8 bytes.
        CutCase{"WideAtTheCut", k511, u"\u00e9\u00e9", k511 + "\xc3\xa9" + "next"},
        CutCase{"WideAfterTheCut", k512, u"\u00e9", k512 + "next"},
        // Narrow text is bytes to the kernel: a UTF-8 sequence is cut in two.
        CutCase{"NarrowSequenceAcrossTheCut", k511 + "\xc3\xa9", u"", k511 + "\xc3" + "next"},
        // A surrogate pair is two units: its first half alone is U+FFFD.
        CutCase{"PairAcrossTheCut", k511, u"\U0001F600", k511 + "\xef\xbf\xbd" + "next"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST_F(DebugPrintTest, ACutLineDoesNotOutliveAClear) {
    DbgPrint("%s\n", k512.c_str());
    sim::ClearDebugLines();
    DbgPrint("fresh\n");
    EXPECT_EQ(sim::DebugLines(), std::vector<std::string>{"fresh"});
}

}  // namespace
}  // namespace quorvel::simtest
