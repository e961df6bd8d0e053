// What a replay read: its records, the log's events among them, and every
// record it skipped counted under its reason.
#include <gtest/gtest.h>

#include <map>

#include "replay/ReplayTestSupport.h"

namespace quorvel::replay::test {
namespace {

std::string SysmonLine(int id, const std::string& fields) {
    return "{\"Channel\":\"Microsoft-Windows-Sysmon/Operational\",\"EventID\":" +
           std::to_string(id) + ",\"ProcessId\":\"1000\",\"UtcTime\":\"2020-10-20 02:47:08.766\"" +
           fields + "}\n";
}

const std::string kCsvHeader =
    "\xEF\xBB\xBF\"Time of Day\",\"Process Name\",\"PID\",\"Operation\",\"Path\",\"Result\","
    "\"Detail\"\n";

std::string CsvRow(const std::string& operation, const std::string& path,
                   const std::string& result) {
    return "\"10:00:00,0\",\"a.exe\",\"8\",\"" + operation + "\",\"" + path + "\",\"" + result +
           "\",\"\"\n";
}

struct ReadCase {
    const char* Name;
    const char* File;
    std::string Content;
    uint64_t Records;
    std::string RecordName;
    uint64_t Events;
    std::string EventName;
    std::map<std::string, uint64_t> Skipped;
    size_t Steps;
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.Name; }

class ReadCounts : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadCounts, EveryRecordIsCountedAsUsedOrSkippedWithItsReason) {
    const ReadCase& c = GetParam();
    const TempLog log(c.File, c.Content);
    const workload::Workload w = MustLoad(log.Path());
    ASSERT_TRUE(w.Read);
    EXPECT_EQ(w.Read->Records, c.Records);
    EXPECT_EQ(w.Read->RecordName, c.RecordName);
    EXPECT_EQ(w.Read->Events, c.Events);
    EXPECT_EQ(w.Read->EventName, c.EventName);
    EXPECT_EQ(w.Read->Skipped, c.Skipped);
    EXPECT_EQ(w.Steps.size(), c.Steps);
}

INSTANTIATE_TEST_SUITE_P(
    Logs, ReadCounts,
    testing::Values(
        ReadCase{"SysmonJson",
                 "mixed.json",
                 "{\"Channel\":\"Security\",\"EventID\":4688}\n\n" +
                     SysmonLine(3, ",\"Image\":\"C:\\\\a.exe\"") +
                     SysmonLine(7, ",\"Image\":\"C:\\\\a.exe\"") +
                     SysmonLine(3, ",\"Image\":\"C:\\\\a.exe\"") + SysmonLine(5, "") +
                     SysmonLine(12, ",\"EventType\":\"CreateKey\",\"TargetObject\":\"HKLM\\\\A\""),
                 6,
                 "JSON lines",
                 5,
                 "Sysmon events",
                 {{"not Sysmon events (other channels)", 1},
                  {"Sysmon events of neither a process nor the registry (ids 3, 7)", 3}},
                 2},
        ReadCase{"SysmonJsonAllUsed",
                 "used.json",
                 SysmonLine(5, ""),
                 1,
                 "JSON lines",
                 1,
                 "Sysmon events",
                 {},
                 1},
        ReadCase{"ProcmonCsv",
                 "capture.csv",
                 kCsvHeader + CsvRow("RegOpenKey", "HKLM\\A", "REPARSE") +
                     CsvRow("RegOpenKey", "HKLM\\A", "SUCCESS") +
                     CsvRow("ReadFile", "C:\\a.txt", "SUCCESS") +
                     CsvRow("CreateFile", "C:\\b.txt", "SUCCESS") +
                     CsvRow("RegCloseKey", "HKLM\\A", "SUCCESS"),
                 5,
                 "CSV rows",
                 2,
                 "registry and process rows",
                 {{"REPARSE (the operation follows in the next row)", 1},
                  {"not a registry or process operation", 2}},
                 2}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.Name); });

TEST(ReadCountsEvtx, RecordsAndTheirSkippedKindsAreCounted) {
    QV_REQUIRE_FIXTURE(path, "sysmon-evtx/DE_sysmon-3-rdp-tun.evtx");
    if (!EvtxSupported()) GTEST_SKIP() << "this build reads no .evtx";
    const workload::Workload w = MustLoad(path);
    ASSERT_TRUE(w.Read);
    EXPECT_EQ(w.Read->RecordName, "EVTX records");
    EXPECT_EQ(w.Read->Records, 73u);
    EXPECT_EQ(w.Read->Events, 73u);
    const std::map<std::string, uint64_t> skipped = {
        {"Sysmon events of neither a process nor the registry (ids 3, 6)", 48}};
    EXPECT_EQ(w.Read->Skipped, skipped);
    EXPECT_EQ(w.Steps.size(), 25u);  // 13 starts, 12 exits
}

}  // namespace
}  // namespace quorvel::replay::test
