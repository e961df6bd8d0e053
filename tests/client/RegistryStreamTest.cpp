// The registry stream walker on crafted streams: well-formed streams come
// out record by record wherever the records start; malformed ones stop at
// the faulty record with its offset named, keep what came before, and never
// read past the delivered bytes (the bytes end at an inaccessible page).
#include <gtest/gtest.h>

#include "GuardedBytes.h"
#include "RecordBytes.h"
#include "client/RegistryStream.h"

namespace quorvel::client {
namespace {

using test::Concat;
using test::GuardedBytes;
using test::RegistryBytes;

RegistryBytes Named(std::u16string name, std::vector<uint8_t> data = {}) {
    RegistryBytes r;
    r.Name = std::move(name);
    r.Data = std::move(data);
    return r;
}

struct StreamCase {
    const char* Label;
    std::vector<uint8_t> Stream;
    size_t Records;  // records handed out
    bool WellFormed;
    uint64_t ErrorOffset;   // when malformed
    const char* ErrorText;  // a part of the message
};

std::vector<StreamCase> Cases() {
    RegistryBytes empty = Named(u"");
    RegistryBytes odd = Named(u"\\REGISTRY\\USER\\S-1-5-21-1\\Software\\X\\v", {1, 2, 3});
    RegistryBytes oddNameSize = Named(u"\\K");
    oddNameSize.NameSize = 5;
    RegistryBytes zeroNameSize = Named(u"");
    zeroNameSize.NameSize = 0;
    zeroNameSize.Terminate = false;
    RegistryBytes oneNameSize = Named(u"");
    oneNameSize.NameSize = 1;
    RegistryBytes hugeNameSize = Named(u"\\K");
    hugeNameSize.NameSize = 65538;
    RegistryBytes unterminated = Named(u"\\KEY");
    unterminated.Terminate = false;
    RegistryBytes dataPastEnd = Named(u"\\K", {1, 2, 3, 4});
    dataPastEnd.DataSize = 5;
    RegistryBytes wrapping = Named(u"\\K");
    wrapping.DataSize = 0xFFFFFFFF;  // 36 + 6 + that wraps in 32 bits
    RegistryBytes namePastEnd = Named(u"\\K");
    namePastEnd.NameSize = 64;

    const auto first = odd.Bytes();  // 3-byte data: the next record starts at an odd offset
    const uint64_t afterFirst = first.size();

    std::vector<uint8_t> headerCut = empty.Bytes();
    headerCut.resize(35);

    return {
        {"empty poll", {}, 0, true, 0, ""},
        {"empty name, no data: 38 bytes", empty.Bytes(), 1, true, 0, ""},
        {"odd data then records at odd offsets",
         Concat({first, Named(u"\\A").Bytes(), Named(u"\\B", {9}).Bytes(), empty.Bytes()}), 4, true,
         0, ""},
        {"fixed part cut short", headerCut, 0, false, 0, "35 bytes left"},
        {"trailing bytes after a record", Concat({first, std::vector<uint8_t>(10, 0)}), 1, false,
         afterFirst, "10 bytes left"},
        {"odd NameSize", Concat({first, oddNameSize.Bytes()}), 1, false, afterFirst,
         "NameSize 5 is odd"},
        {"NameSize 0", zeroNameSize.Bytes(), 0, false, 0, "NameSize 0 is below 2"},
        {"NameSize 1", Concat({first, oneNameSize.Bytes()}), 1, false, afterFirst,
         "NameSize 1 is below 2"},
        {"NameSize above the largest name", hugeNameSize.Bytes(), 0, false, 0,
         "NameSize 65538 is above 65536"},
        {"name without its NUL unit", Concat({first, unterminated.Bytes()}), 1, false, afterFirst,
         "does not end in a NUL"},
        {"data runs past the end by one", Concat({first, dataPastEnd.Bytes()}), 1, false,
         afterFirst, "runs past the end"},
        {"DataSize that would wrap", wrapping.Bytes(), 0, false, 0, "runs past the end"},
        {"name runs past the end", namePastEnd.Bytes(), 0, false, 0, "runs past the end"},
    };
}

TEST(RegistryStream, WalksWellFormedAndStopsAtMalformedRecords) {
    for (const StreamCase& c : Cases()) {
        SCOPED_TRACE(c.Label);
        GuardedBytes bytes(c.Stream);
        std::vector<RegistryRecord> records;
        StreamError error;
        const bool whole = WalkRegistryStream(bytes.Span(), &records, &error);
        EXPECT_EQ(whole, c.WellFormed);
        EXPECT_EQ(records.size(), c.Records);
        if (!c.WellFormed) {
            EXPECT_EQ(error.Offset, c.ErrorOffset);
            EXPECT_NE(error.Message.find("offset " + std::to_string(c.ErrorOffset)),
                      std::string::npos)
                << error.Message;
            EXPECT_NE(error.Message.find(c.ErrorText), std::string::npos) << error.Message;
        }
    }
}

TEST(RegistryStream, CopiesEveryFieldOfRecordsAtAnyOffset) {
    RegistryBytes a = Named(u"\\REGISTRY\\MACHINE\\SOFTWARE\\A\\v", {0x78, 0, 0});
    a.NotifyClass = 1;
    a.ProcessId = 0x01020304;
    a.Info = 4;
    RegistryBytes b = Named(u"\\REGISTRY\\MACHINE\\SOFTWARE\\B");
    b.NotifyClass = 8;
    b.ProcessId = 77;
    b.Info = 2;
    b.Time = TimeStamp{2030, 12, 31, 23, 59, 58, 999, 2};
    const auto stream = Concat({a.Bytes(), b.Bytes()});
    GuardedBytes bytes(stream);

    std::vector<RegistryRecord> records;
    StreamError error;
    ASSERT_TRUE(WalkRegistryStream(bytes.Span(), &records, &error)) << error.Message;
    ASSERT_EQ(records.size(), 2u);

    EXPECT_EQ(records[0].Offset, 0u);
    EXPECT_EQ(records[0].NotifyClass, 1);
    EXPECT_EQ(records[0].ProcessId, 0x01020304u);
    EXPECT_EQ(records[0].Info, 4u);
    EXPECT_EQ(records[0].Name, a.Name);
    EXPECT_EQ(records[0].Data, (std::vector<uint8_t>{0x78, 0, 0}));
    EXPECT_EQ(records[0].Time.Milliseconds, 7);

    // 36 + name + NUL + 3 data bytes: the second record starts at an odd offset.
    const uint64_t second = 36 + a.Name.size() * 2 + 2 + 3;
    ASSERT_EQ(second % 2, 1u);
    EXPECT_EQ(records[1].Offset, second);
    EXPECT_EQ(records[1].NotifyClass, 8);
    EXPECT_EQ(records[1].ProcessId, 77u);
    EXPECT_EQ(records[1].Info, 2u);
    EXPECT_EQ(records[1].Name, b.Name);
    EXPECT_TRUE(records[1].Data.empty());
    EXPECT_EQ(records[1].Time.Year, 2030);
    EXPECT_EQ(records[1].Time.Second, 58);
    EXPECT_EQ(records[1].Time.Milliseconds, 999);
    EXPECT_EQ(records[1].Time.Weekday, 2);
}

TEST(RegistryStream, KeepsNulUnitsInsideTheNameAndTheLargestName) {
    // Key and value names are counted strings: a zero unit inside is a unit.
    RegistryBytes inner = Named(std::u16string(u"\\K\0v", 4));
    // The largest name the driver builds: 32767 units and the NUL.
    RegistryBytes largest = Named(std::u16string(32767, u'x'));
    const auto stream = Concat({inner.Bytes(), largest.Bytes()});
    GuardedBytes bytes(stream);
    std::vector<RegistryRecord> records;
    StreamError error;
    ASSERT_TRUE(WalkRegistryStream(bytes.Span(), &records, &error)) << error.Message;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Name, std::u16string(u"\\K\0v", 4));
    EXPECT_EQ(records[1].Name.size(), 32767u);
}

}  // namespace
}  // namespace quorvel::client
