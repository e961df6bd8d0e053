// The process record decoder: fields at their offsets, the path up to its
// NUL, records at any alignment, streams that are not whole records.
#include <gtest/gtest.h>

#include <algorithm>

#include "GuardedBytes.h"
#include "RecordBytes.h"
#include "client/ProcessStream.h"

namespace quorvel::client {
namespace {

using test::Concat;
using test::GuardedBytes;
using test::ProcessBytes;

TEST(ProcessStream, DecodesFieldsAndPathUpToItsNul) {
    ProcessBytes p;
    p.ParentId = 0x11223344;
    p.ProcessId = 0x55667788;
    p.Create = 0;
    auto bytes = p.Bytes();
    // Garbage behind the NUL must not reach the path.
    const size_t behind = 32 + (p.ImagePath.size() + 1) * 2;
    bytes[behind] = 'Z';

    // At an odd address: the decoder copies out instead of casting.
    std::vector<uint8_t> shifted(bytes.size() + 1, 0xEE);
    std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
    ProcessRecord r = DecodeProcessRecord(std::span<const uint8_t>(shifted).subspan(1));
    EXPECT_EQ(r.ParentId, 0x11223344u);
    EXPECT_EQ(r.ProcessId, 0x55667788u);
    EXPECT_EQ(r.Create, 0);
    EXPECT_EQ(r.ImagePath, p.ImagePath);
    EXPECT_TRUE(r.PathTerminated);
    EXPECT_EQ(r.Time.Year, 2026);
    EXPECT_EQ(r.Time.Milliseconds, 7);
}

TEST(ProcessStream, PathEdges) {
    struct Case {
        const char* Label;
        std::u16string Path;
        size_t Expected;
        bool Terminated;
    };
    const Case cases[] = {
        {"no path found", u"", 0, true},
        {"511 characters, the longest the driver copies", std::u16string(511, u'a'), 511, true},
        {"no NUL in the whole area", std::u16string(1024, u'b'), 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        ProcessBytes p;
        p.ImagePath = c.Path;
        GuardedBytes bytes(p.Bytes());
        ProcessRecord r = DecodeProcessRecord(bytes.Span());
        EXPECT_EQ(r.ImagePath.size(), c.Expected);
        EXPECT_EQ(r.PathTerminated, c.Terminated);
    }
}

TEST(ProcessStream, WalksWholeRecordsAndNamesTheOffsetOfAnIncompleteOne) {
    ProcessBytes start;
    ProcessBytes exit;
    exit.Create = 0;
    struct Case {
        const char* Label;
        std::vector<uint8_t> Stream;
        size_t Records;
        bool Whole;
        uint64_t Offset;
    };
    auto cut = start.Bytes();
    cut.resize(2079);
    auto twoAndABit = Concat({start.Bytes(), exit.Bytes(), std::vector<uint8_t>(100, 0)});
    const Case cases[] = {
        {"nothing", {}, 0, true, 0},
        {"one record", start.Bytes(), 1, true, 0},
        {"two records", Concat({start.Bytes(), exit.Bytes()}), 2, true, 0},
        {"2079 bytes", cut, 0, false, 0},
        {"two records and 100 bytes", twoAndABit, 2, false, 4160},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Label);
        GuardedBytes bytes(c.Stream);
        std::vector<ProcessRecord> records;
        StreamError error;
        EXPECT_EQ(WalkProcessStream(bytes.Span(), &records, &error), c.Whole);
        EXPECT_EQ(records.size(), c.Records);
        if (!c.Whole) {
            EXPECT_EQ(error.Offset, c.Offset);
            EXPECT_NE(error.Message.find("offset " + std::to_string(c.Offset)), std::string::npos)
                << error.Message;
        }
    }
}

}  // namespace
}  // namespace quorvel::client
