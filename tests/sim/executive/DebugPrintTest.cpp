// DbgPrint's conversions and line capture.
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

}  // namespace
}  // namespace quorvel::simtest
