// Flags on what a record itself shows lost or in doubt, from record bytes
// laid out by hand: each flag at its limit and one short of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecordBytes.h"
#include "client/Event.h"
#include "client/ProcessStream.h"
#include "client/RegistryStream.h"

namespace quorvel::client {
namespace {

using Flags = std::vector<std::string>;

Event Registry(const test::RegistryBytes& bytes) {
    std::vector<RegistryRecord> records;
    StreamError error;
    const auto raw = bytes.Bytes();
    EXPECT_TRUE(WalkRegistryStream(raw, &records, &error)) << error.Message;
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? Event{} : DescribeRegistryRecord(records[0]);
}

test::RegistryBytes Record(int32_t notifyClass, uint32_t info, std::u16string name,
                           std::vector<uint8_t> data = {}) {
    test::RegistryBytes r;
    r.NotifyClass = notifyClass;
    r.Info = info;
    r.Name = std::move(name);
    r.Data = std::move(data);
    return r;
}

// A table of crafted records and the flags each must get.
template <typename Bytes>
struct FlagCase {
    const char* Name;
    Bytes Record;
    Flags Want;
};

template <typename Bytes, typename Describe>
void ExpectFlags(const std::vector<FlagCase<Bytes>>& cases, Describe describe) {
    for (const FlagCase<Bytes>& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(describe(c.Record).Flags, c.Want);
    }
}

constexpr int32_t kSetValue = 1;
constexpr int32_t kQueryValue = 8;
constexpr int32_t kDeleteKey = 0;

TEST(RecordFlags, RegistryRecords) {
    const std::u16string key = u"\\REGISTRY\\MACHINE\\SOFTWARE\\T";
    const std::u16string atLimit = key + std::u16string(32767 - key.size(), u'k');
    const std::u16string belowLimit = atLimit.substr(1);
    test::RegistryBytes badTime = Record(kDeleteKey, 0, key);
    badTime.Time.Month = 13;
    test::RegistryBytes badMs = Record(kDeleteKey, 0, key);
    badMs.Time.Milliseconds = 1000;
    test::RegistryBytes year10000 = Record(kDeleteKey, 0, key);
    year10000.Time.Year = 10000;
    test::RegistryBytes year1600 = Record(kDeleteKey, 0, key);
    year1600.Time.Year = 1600;
    const std::vector<FlagCase<test::RegistryBytes>> cases = {
        {"a key name of 32767 units", Record(kDeleteKey, 0, atLimit), {"key_name_at_limit"}},
        {"a key name one unit shorter", Record(kDeleteKey, 0, belowLimit), {}},
        {"a set of the default value", Record(kSetValue, 0, key), {"default_value"}},
        {"a set of a named string", Record(kSetValue, 1, key + u"\\v", {'x', 0, 0, 0}), {}},
        {"a set of an empty REG_SZ", Record(kSetValue, 1, key + u"\\v"), {}},
        {"a query of the default value", Record(kQueryValue, 0, key), {"default_value"}},
        {"a query for partial information", Record(kQueryValue, 2, key + u"\\v"), {}},
        {"a month 13", badTime, {"time_out_of_range"}},
        {"1000 milliseconds", badMs, {"time_out_of_range"}},
        {"the year 10000", year10000, {"time_out_of_range"}},
        {"the year 1600", year1600, {"time_out_of_range"}},
        {"a lone high surrogate in the key name",
         Record(kDeleteKey, 0, key + u"\\x" + std::u16string(1, char16_t(0xD800))),
         {"name_unpaired_surrogate"}},
        {"a lone low surrogate in the key name",
         Record(kDeleteKey, 0, key + std::u16string(1, char16_t(0xDC01)) + u"y"),
         {"name_unpaired_surrogate"}},
        {"a surrogate pair in the key name",
         Record(kDeleteKey, 0, key + std::u16string{char16_t(0xD83D), char16_t(0xDE00)}),
         {}},
        {"a default value at the limit",
         Record(kSetValue, 0, atLimit),
         {"key_name_at_limit", "default_value"}},
    };
    ExpectFlags(cases, Registry);
}

// The default value is said in words, not shown as a value of type 0.
TEST(RecordFlags, DefaultValueDetailSaysSo) {
    const Event set = Registry(Record(kSetValue, 0, u"\\REGISTRY\\MACHINE\\SOFTWARE\\T"));
    EXPECT_EQ(set.Detail, "default value (no value name, no data)");
    EXPECT_EQ(set.Detail.find("REG_NONE"), std::string::npos);
    const Event query = Registry(Record(kQueryValue, 0, u"\\REGISTRY\\MACHINE\\SOFTWARE\\T"));
    EXPECT_EQ(query.Detail.rfind("default value", 0), 0u) << query.Detail;
    // A REG_NONE with data is a value of that type.
    const Event none = Registry(Record(kSetValue, 0, u"\\REGISTRY\\MACHINE\\SOFTWARE\\T\\v", {1}));
    EXPECT_EQ(none.Detail.rfind("REG_NONE", 0), 0u) << none.Detail;
    EXPECT_TRUE(none.Flags.empty());
}

TEST(RecordFlags, ProcessRecords) {
    const std::u16string dir = u"\\Device\\HarddiskVolume2\\";
    test::ProcessBytes full;
    full.ImagePath = dir + std::u16string(511 - dir.size(), u'a');
    test::ProcessBytes shorter;
    shorter.ImagePath = full.ImagePath.substr(1);
    test::ProcessBytes unterminated;
    unterminated.ImagePath = std::u16string(1024, u'b');  // the whole area, no NUL
    test::ProcessBytes badTime;
    badTime.Time.Hour = 24;
    const std::vector<FlagCase<test::ProcessBytes>> cases = {
        {"an image path of 511 characters", full, {"path_truncated"}},
        {"one of 510", shorter, {}},
        {"no NUL in the whole path area", unterminated, {"path_truncated"}},
        {"hour 24", badTime, {"time_out_of_range"}},
    };
    ExpectFlags(cases, [](const test::ProcessBytes& record) {
        return DescribeProcessRecord(DecodeProcessRecord(record.Bytes()));
    });
}

}  // namespace
}  // namespace quorvel::client
