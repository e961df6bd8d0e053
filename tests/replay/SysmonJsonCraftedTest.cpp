// Small crafted Sysmon JSON logs: field forms, channels, and malformed lines.
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "platform/regcallback.h"
#include "replay/ReplayTestSupport.h"
#include "tools/replay/Readers.h"
#include "tools/replay/ValueData.h"

namespace quorvel::replay::test {
namespace {

using workload::Step;
using workload::StepKind;

std::string Sysmon(const std::string& fields) {
    return "{\"Channel\":\"Microsoft-Windows-Sysmon/Operational\"," + fields + "}\n";
}

TEST(SysmonJsonCrafted, ReadsEveryUsedEventAndSkipsTheRest) {
    const std::string log =
        "{\"Channel\":\"Security\",\"EventID\":4688,\"ProcessId\":\"9\"}\n" +
        Sysmon(
            "\"EventID\":1,\"ProcessId\":\"200\",\"ParentProcessId\":\"100\","
            "\"Image\":\"C:\\\\Tools\\\\a.exe\",\"UtcTime\":\"2020-10-20 02:47:08.761\"") +
        "\n" +
        Sysmon(
            "\"EventID\":12,\"EventType\":\"DeleteValue\",\"ProcessId\":\"200\","
            "\"Image\":\"C:\\\\Tools\\\\a.exe\",\"UtcTime\":\"2020-10-20 02:47:08.762\","
            "\"TargetObject\":\"HKLM\\\\Software\\\\App\\\\Gone\"") +
        Sysmon(
            "\"EventID\":14,\"EventType\":\"RenameKey\",\"ProcessId\":\"200\","
            "\"UtcTime\":\"2020-10-20 02:47:08.763\",\"TargetObject\":\"HKLM\\\\Software\\\\Old\","
            "\"NewName\":\"HKLM\\\\Software\\\\New\"") +
        // Numbers as numbers work as well as numbers as strings.
        Sysmon(
            "\"EventID\":\"13\",\"EventType\":\"SetValue\",\"ProcessId\":200,"
            "\"UtcTime\":\"2020-10-20 02:47:08.764\",\"TargetObject\":\"HKU\\\\S-1-5-18\\\\V\","
            "\"Details\":\"DWORD (0x00000002)\"") +
        Sysmon("\"EventID\":3,\"ProcessId\":\"200\",\"UtcTime\":\"2020-10-20 02:47:08.765\"") +
        Sysmon(
            "\"EventID\":5,\"ProcessId\":\"200\",\"Image\":\"C:\\\\Tools\\\\a.exe\","
            "\"UtcTime\":\"2020-10-20 02:47:08.766\"");
    const TempLog file("crafted.json", log);
    const workload::Workload w = MustLoad(file.Path());
    ASSERT_EQ(w.Steps.size(), 5u);

    EXPECT_EQ(w.Steps[0].Kind, StepKind::ProcessStart);
    EXPECT_EQ(w.Steps[0].ProcessId, 200u);
    EXPECT_EQ(w.Steps[0].ParentId, 100u);
    EXPECT_EQ(Narrow(w.Steps[0].ImagePath), "\\Device\\HarddiskVolume2\\Tools\\a.exe");
    EXPECT_EQ(w.Steps[0].Origin, file.Path() + ":2");

    EXPECT_EQ(w.Steps[1].Kind, StepKind::DeleteValue);
    EXPECT_EQ(Narrow(w.Steps[1].Path), "\\REGISTRY\\MACHINE\\Software\\App");
    EXPECT_EQ(Narrow(w.Steps[1].ValueName), "Gone");
    EXPECT_EQ(w.Steps[1].Origin, file.Path() + ":4");  // the blank line 3 counts

    EXPECT_EQ(w.Steps[2].Kind, StepKind::RenameKey);
    EXPECT_EQ(Narrow(w.Steps[2].Path), "\\REGISTRY\\MACHINE\\Software\\Old");
    EXPECT_EQ(Narrow(w.Steps[2].NewName), "New");

    EXPECT_EQ(w.Steps[3].Kind, StepKind::SetValue);
    EXPECT_EQ(Narrow(w.Steps[3].Path), "\\REGISTRY\\USER\\S-1-5-18");
    EXPECT_EQ(Narrow(w.Steps[3].ValueName), "V");
    EXPECT_EQ(w.Steps[3].Data, base::DwordBytes(2));

    EXPECT_EQ(w.Steps[4].Kind, StepKind::ProcessExit);
    EXPECT_EQ(w.Steps[4].Time - w.Steps[0].Time, 50000);  // 5 ms

    // Process 100 is named only as the parent; it has no image in this log.
    ASSERT_EQ(w.Running.size(), 1u);
    EXPECT_EQ(w.Running[0].ProcessId, 100u);
    EXPECT_TRUE(w.Running[0].ImagePath.empty());
}

TEST(SysmonJsonCrafted, RunningProcessesTakeTheirImageFromTheLog) {
    const std::string log =
        Sysmon(
            "\"EventID\":12,\"EventType\":\"CreateKey\",\"ProcessId\":\"300\","
            "\"Image\":\"C:\\\\Windows\\\\explorer.exe\",\"UtcTime\":\"2020-10-20 02:00:00\","
            "\"TargetObject\":\"HKLM\\\\A\"") +
        Sysmon(
            "\"EventID\":1,\"ProcessId\":\"200\",\"ParentProcessId\":\"100\","
            "\"Image\":\"C:\\\\a.exe\",\"ParentImage\":\"C:\\\\p.exe\","
            "\"UtcTime\":\"2020-10-20 02:00:01\"") +
        Sysmon(
            "\"EventID\":1,\"ProcessId\":\"201\",\"ParentProcessId\":\"4\","
            "\"Image\":\"C:\\\\b.exe\",\"ParentImage\":\"?\",\"UtcTime\":\"2020-10-20 02:00:02\"") +
        Sysmon("\"EventID\":5,\"ProcessId\":\"200\",\"UtcTime\":\"2020-10-20 02:00:03\"") +
        // Written by the ended process while its handles close.
        Sysmon(
            "\"EventID\":13,\"EventType\":\"SetValue\",\"ProcessId\":\"200\","
            "\"UtcTime\":\"2020-10-20 02:00:03\",\"TargetObject\":\"HKLM\\\\A\\\\V\","
            "\"Details\":\"Binary Data\"") +
        Sysmon(
            "\"EventID\":5,\"ProcessId\":\"400\",\"Image\":\"D:\\\\z.exe\","
            "\"UtcTime\":\"2020-10-20 02:00:04\"");
    const TempLog file("running.json", log);
    const workload::Workload w = MustLoad(file.Path());
    ASSERT_EQ(w.Running.size(), 3u);
    EXPECT_EQ(w.Running[0].ProcessId, 300u);
    EXPECT_EQ(Narrow(w.Running[0].ImagePath), "\\Device\\HarddiskVolume2\\Windows\\explorer.exe");
    EXPECT_EQ(w.Running[1].ProcessId, 100u);
    EXPECT_EQ(Narrow(w.Running[1].ImagePath), "\\Device\\HarddiskVolume2\\p.exe");
    EXPECT_EQ(w.Running[2].ProcessId, 400u);
    EXPECT_EQ(Narrow(w.Running[2].ImagePath), "\\Device\\HarddiskVolume3\\z.exe");
    ExpectConsistentProcesses(w);
}

struct BadJson {
    const char* Name;
    std::string Content;
    const char* Expected;
};

void PrintTo(const BadJson& c, std::ostream* os) { *os << c.Name; }

class SysmonJsonMalformed : public ::testing::TestWithParam<BadJson> {};

TEST_P(SysmonJsonMalformed, ErrorNamesFileAndLine) {
    const TempLog file("bad.json", GetParam().Content);
    const std::string error = LoadError(file.Path());
    EXPECT_NE(error.find(file.Path() + ":"), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().Expected), std::string::npos) << error;
}

const std::string kExit =
    Sysmon("\"EventID\":5,\"ProcessId\":\"8\",\"UtcTime\":\"2020-10-20 02:47:08.766\"");

INSTANTIATE_TEST_SUITE_P(
    Cases, SysmonJsonMalformed,
    ::testing::Values(
        BadJson{"TruncatedLine",
                kExit + "{\"Channel\":\"Microsoft-Windows-Sysmon/Operational\",\"EventID\":1,\"Pro",
                ":2: not a JSON object"},
        // Even a line of another channel must be whole: a cut line may have
        // held anything.
        BadJson{"TruncatedOtherChannel", kExit + kExit + "{\"Channel\":\"Secur\n",
                ":3: not a JSON object"},
        BadJson{"NotAnObject", "[1,2]\n", ":1: a JSON array where an event object was expected"},
        BadJson{"NoTime", Sysmon("\"EventID\":5,\"ProcessId\":\"8\""),
                ":1: event 5 has no UtcTime"},
        BadJson{"BadTime", Sysmon("\"EventID\":5,\"ProcessId\":\"8\",\"UtcTime\":\"yesterday\""),
                ":1: event 5 UtcTime \"yesterday\" is not a time"},
        BadJson{"BadProcessId",
                Sysmon("\"EventID\":5,\"ProcessId\":\"abc\",\"UtcTime\":\"2020-10-20 02:47:08\""),
                ":1: event 5 ProcessId \"abc\" is not a number"},
        BadJson{"NoParent",
                Sysmon("\"EventID\":1,\"ProcessId\":\"8\",\"Image\":\"C:\\\\a.exe\","
                       "\"UtcTime\":\"2020-10-20 02:47:08\""),
                ":1: event 1 has no ParentProcessId"},
        BadJson{"UnknownEventType",
                Sysmon("\"EventID\":12,\"EventType\":\"Frob\",\"ProcessId\":\"8\","
                       "\"UtcTime\":\"2020-10-20 02:47:08\",\"TargetObject\":\"HKLM\\\\A\""),
                ":1: event 12 has an EventType \"Frob\""},
        BadJson{"UnknownHive",
                Sysmon("\"EventID\":12,\"EventType\":\"CreateKey\",\"ProcessId\":\"8\","
                       "\"UtcTime\":\"2020-10-20 02:47:08\",\"TargetObject\":\"XYZ\\\\A\""),
                ":1: event 12 TargetObject \"XYZ\\A\" names no known hive"},
        BadJson{"NoDetails",
                Sysmon("\"EventID\":13,\"EventType\":\"SetValue\",\"ProcessId\":\"8\","
                       "\"UtcTime\":\"2020-10-20 02:47:08\",\"TargetObject\":\"HKLM\\\\A\\\\V\""),
                ":1: event 13 has no Details"},
        BadJson{"NoEventId", Sysmon("\"ProcessId\":\"8\""),
                ":1: Sysmon event without a readable EventID"},
        // A number past the range of a double is no parse error of the
        // library, but still no usable line.
        BadJson{"NumberOutOfRange", kExit + "{\"a\":1e999}\n", ":2: not a usable JSON object"},
        BadJson{"NegativeNumberOutOfRange", "{\"EventID\":-1e400}\n",
                ":1: not a usable JSON object"},
        // The reader's limits, on any channel: a line's length and its nesting.
        BadJson{"LineTooLong",
                kExit + "{\"Channel\":\"Security\",\"Message\":\"" +
                    std::string(kMaxSysmonJsonLineBytes, 'm') + "\"}\n",
                ":2: a line longer than 1048576 bytes"},
        BadJson{"NestedTooDeep",
                kExit + "{\"Channel\":\"Security\",\"a\":" + std::string(64, '[') +
                    std::string(64, ']') + "}\n",
                ":2: JSON nested deeper than 64 levels"},
        BadJson{"Empty", "", ": no events: an empty log"},
        BadJson{"OnlyBlankLines", "\xEF\xBB\xBF\n  \n\r\n", ": no events: an empty log"}),
    [](const auto& info) { return std::string(info.param.Name); });

// The limits themselves are allowed, and brackets within strings are no
// nesting.
TEST(SysmonJsonLimits, ALineAtEachLimitIsRead) {
    const std::string deepest = "{\"Channel\":\"Security\",\"a\":" + std::string(63, '[') +
                                std::string(63, ']') + ",\"b\":\"" + std::string(100, '[') + "\"}";
    std::string longest = "{\"Channel\":\"Security\",\"b\":\"\"}";
    longest.insert(longest.size() - 2, kMaxSysmonJsonLineBytes - longest.size(), 'x');
    ASSERT_EQ(longest.size(), kMaxSysmonJsonLineBytes);
    std::istringstream in(kExit + deepest + "\n" + longest);
    LogContent log;
    std::string error;
    EXPECT_TRUE(ReadSysmonJson("limits.json", in, &log, &error)) << error;
    EXPECT_EQ(log.Counts.Records, 3u);
}

// An endless line without a newline: the reader gives up a little past the
// limit, never holding the line whole.
class EndlessLine : public std::streambuf {
public:
    uint64_t Given = 0;

protected:
    int_type underflow() override {
        chunk_.assign(64 << 10, 'a');
        chunk_[0] = Given == 0 ? '{' : 'a';
        Given += chunk_.size();
        if (Given > (uint64_t{64} << 20)) return traits_type::eof();
        setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
        return traits_type::to_int_type(chunk_[0]);
    }

private:
    std::string chunk_;
};

TEST(SysmonJsonLimits, ALongerLineIsRefusedBeforeItIsHeld) {
    EndlessLine source;
    std::istream in(&source);
    LogContent log;
    std::string error;
    EXPECT_FALSE(ReadSysmonJson("endless.json", in, &log, &error));
    EXPECT_EQ(error, "endless.json:1: a line longer than 1048576 bytes");
    EXPECT_LE(source.Given, kMaxSysmonJsonLineBytes + (uint64_t{256} << 10));
}

}  // namespace
}  // namespace quorvel::replay::test
