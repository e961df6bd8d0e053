// Process Monitor CSV exports: the recorded fixture and small crafted logs.
#include <gtest/gtest.h>

#include "platform/regcallback.h"
#include "platform/status.h"
#include "replay/ReplayTestSupport.h"
#include "tools/replay/KernelPaths.h"
#include "tools/replay/ValueData.h"

namespace quorvel::replay::test {
namespace {

using workload::Step;
using workload::StepKind;

constexpr const char* kFixture = "procmon-csv/zingus_Crysis-Pseudo-Fullscreen-Nanny_Logfile.CSV";
constexpr const char* kHeader =
    "\xEF\xBB\xBF\"Time of Day\",\"Process Name\",\"PID\",\"Operation\",\"Path\",\"Result\","
    "\"Detail\"\n";
// 2000-01-01, the day the replay gives the log's times of day.
constexpr int64_t kLogDay = 125911584000000000;
constexpr int64_t kSecond = 10'000'000;

const Step* FindLine(const workload::Workload& w, size_t line) {
    for (const Step& s : w.Steps) {
        if (s.Origin.ends_with(":" + std::to_string(line))) return &s;
    }
    return nullptr;
}

std::string CurrentUser() { return "\\REGISTRY\\USER\\" + std::string(kCurrentUserSid); }

TEST(ProcmonFixture, EveryOperationButReparseBecomesOneStep) {
    QV_REQUIRE_FIXTURE(path, kFixture);
    const workload::Workload w = MustLoad(path);
    // The fixtures' README counts, less the REPARSE rows (36 opens, 5 creates).
    const std::pair<StepKind, size_t> expected[] = {
        {StepKind::OpenKey, 133},
        {StepKind::CreateKey, 8},
        {StepKind::QueryValue, 217},
        {StepKind::EnumerateValue, 1},
        {StepKind::QueryKey, 65},
        {StepKind::CloseKey, 95},
        {StepKind::SetInformationKey, 2},
        {StepKind::ProcessExit, 2},
        // Two "Process Start" rows, and WerFault's creation whose own rows the
        // capture filtered out.
        {StepKind::ProcessStart, 3},
    };
    size_t total = 0;
    for (const auto& [kind, count] : expected) {
        EXPECT_EQ(CountKind(w, kind), count) << "kind " << static_cast<int>(kind);
        total += count;
    }
    EXPECT_EQ(w.Steps.size(), total);
    EXPECT_EQ(FindLine(w, 6), nullptr) << "a REPARSE row replayed";
    EXPECT_EQ(CountSteps(w, [](const Step& s) { return s.Status == 0x104; }), 0u);

    for (size_t i = 1; i < w.Steps.size(); ++i) {
        EXPECT_LE(w.Steps[i - 1].Time, w.Steps[i].Time) << w.Steps[i].Origin;
    }
    for (const Step& s : w.Steps) {
        if (s.Kind == StepKind::ProcessStart || s.Kind == StepKind::ProcessExit) continue;
        const std::string key = Narrow(s.Path);
        EXPECT_TRUE(key.starts_with("\\REGISTRY\\MACHINE") || key.starts_with(CurrentUser()))
            << key << " at " << s.Origin;
        EXPECT_TRUE(Narrow(s.ImagePath).ends_with("pacman.exe")) << s.Origin;
    }
    EXPECT_TRUE(w.HasTimeZoneBias);
    EXPECT_EQ(w.TimeZoneBias, 0);
}

TEST(ProcmonFixture, OutcomesPathsAndDetailsAreRead) {
    QV_REQUIRE_FIXTURE(path, kFixture);
    const workload::Workload w = MustLoad(path);

    const Step* notFound = FindLine(w, 7);
    ASSERT_NE(notFound, nullptr);
    EXPECT_EQ(notFound->Kind, StepKind::OpenKey);
    EXPECT_EQ(notFound->Status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(
        Narrow(notFound->Path),
        "\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Control\\Session Manager\\Segment Heap");

    const Step* dword = FindLine(w, 30);
    ASSERT_NE(dword, nullptr);
    EXPECT_EQ(dword->Kind, StepKind::QueryValue);
    EXPECT_EQ(dword->Status, STATUS_SUCCESS);
    EXPECT_EQ(Narrow(dword->Path),
              "\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Control\\FileSystem");
    EXPECT_EQ(Narrow(dword->ValueName), "LongPathsEnabled");
    EXPECT_EQ(dword->Type, static_cast<uint32_t>(REG_DWORD));
    EXPECT_EQ(dword->Data, base::DwordBytes(0));
    EXPECT_EQ(dword->InfoClass, static_cast<uint32_t>(KeyValuePartialInformation));

    const Step* enumerate = FindLine(w, 76);
    ASSERT_NE(enumerate, nullptr);
    EXPECT_EQ(enumerate->Kind, StepKind::EnumerateValue);
    EXPECT_EQ(enumerate->Status, STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(Narrow(enumerate->Path),
              CurrentUser() + "\\Control Panel\\Desktop\\LanguageConfiguration");
    EXPECT_EQ(enumerate->Index, 0u);
    EXPECT_EQ(enumerate->InfoClass, static_cast<uint32_t>(KeyValueFullInformation));

    // Only the first 16 of 888 bytes are logged; the rest are zeros.
    const Step* binary = FindLine(w, 500);
    ASSERT_NE(binary, nullptr);
    EXPECT_EQ(binary->Type, static_cast<uint32_t>(REG_BINARY));
    ASSERT_EQ(binary->Data.size(), 888u);
    EXPECT_EQ(binary->Data[0], 0x25);
    EXPECT_EQ(binary->Data[15], 0x73);
    EXPECT_EQ(binary->Data[16], 0);
    EXPECT_EQ(binary->Data[887], 0);

    const Step* multi = FindLine(w, 84);
    ASSERT_NE(multi, nullptr);
    EXPECT_EQ(multi->Type, static_cast<uint32_t>(REG_MULTI_SZ));
    EXPECT_EQ(multi->Data, base::StringBytes(u"en-US"));  // Length 12: one NUL

    const Step* unnamed = FindLine(w, 109);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_TRUE(unnamed->ValueName.empty());
    EXPECT_EQ(Narrow(unnamed->Path),
              "\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Control\\Nls\\Sorting\\Versions");
    EXPECT_EQ(unnamed->Data, base::StringBytes(u"0006020E"));

    const Step* queryKey = FindLine(w, 138);
    ASSERT_NE(queryKey, nullptr);
    EXPECT_EQ(queryKey->Kind, StepKind::QueryKey);
    EXPECT_EQ(Narrow(queryKey->Path), "\\REGISTRY\\MACHINE");
    EXPECT_EQ(queryKey->InfoClass, 7u);  // KeyHandleTagsInformation

    const size_t setInfo = CountSteps(w, [](const Step& s) {
        return s.Kind == StepKind::SetInformationKey &&
               s.InfoClass == static_cast<uint32_t>(KeySetHandleTagsInformation);
    });
    EXPECT_EQ(setInfo, 2u);
}

TEST(ProcmonFixture, ProcessesGetParentsImagesAndTimes) {
    QV_REQUIRE_FIXTURE(path, kFixture);
    const workload::Workload w = MustLoad(path);

    const Step* first = FindLine(w, 2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Kind, StepKind::ProcessStart);
    EXPECT_EQ(first->ProcessId, 25220u);
    EXPECT_EQ(first->ParentId, 12888u);
    EXPECT_EQ(first->Time, kLogDay + 654974666062);  // 18:11:37,4666062
    // No creation row for the first process: its own image load names it.
    EXPECT_EQ(Narrow(first->ImagePath), "\\Device\\HarddiskVolume2\\msys64\\usr\\bin\\pacman.exe");

    const Step* child = FindLine(w, 1067);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Kind, StepKind::ProcessStart);
    EXPECT_EQ(child->ProcessId, 8260u);
    EXPECT_EQ(child->ParentId, 25220u);
    EXPECT_EQ(Narrow(child->ImagePath), "\\Device\\HarddiskVolume2\\msys64\\usr\\bin\\pacman.exe");

    const Step* createdOnly = FindLine(w, 1148);
    ASSERT_NE(createdOnly, nullptr);
    EXPECT_EQ(createdOnly->Kind, StepKind::ProcessStart);
    EXPECT_EQ(createdOnly->ProcessId, 34244u);
    EXPECT_EQ(createdOnly->ParentId, 8260u);
    EXPECT_EQ(Narrow(createdOnly->ImagePath),
              "\\Device\\HarddiskVolume2\\WINDOWS\\system32\\WerFault.exe");

    // Only the first process's parent precedes the log; the rows after each
    // exit (handle closes) belong to the ended process.
    ASSERT_EQ(w.Running.size(), 1u);
    EXPECT_EQ(w.Running[0].ProcessId, 12888u);
    EXPECT_TRUE(w.Running[0].ImagePath.empty());
    ExpectConsistentProcesses(w);

    const Step* exit = FindLine(w, 1155);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->Kind, StepKind::ProcessExit);
    EXPECT_EQ(exit->ProcessId, 8260u);
}

TEST(ProcmonFixture, TimeZoneBiasTurnsLocalTimesIntoUtc) {
    QV_REQUIRE_FIXTURE(path, kFixture);
    ReplayOptions options;
    options.TimeZoneBias = -2 * 3600 * kSecond;  // local = UTC + 2 h
    options.HasTimeZoneBias = true;
    const workload::Workload w = MustLoad(path, options);
    ASSERT_FALSE(w.Steps.empty());
    EXPECT_EQ(w.Steps.front().Time, kLogDay + 654974666062 - 2 * 3600 * kSecond);
    EXPECT_TRUE(w.HasTimeZoneBias);
    EXPECT_EQ(w.TimeZoneBias, options.TimeZoneBias);
}

std::string Row(const std::string& time, const std::string& pid, const std::string& operation,
                const std::string& path, const std::string& result, const std::string& detail) {
    return "\"" + time + "\",\"app.exe\",\"" + pid + "\",\"" + operation + "\",\"" + path +
           "\",\"" + result + "\",\"" + detail + "\"\n";
}

TEST(ProcmonCrafted, RegistryOperationsAndDetails) {
    const std::string log =
        std::string(kHeader) +
        Row("10:00:00,0000000", "100", "RegSetValue", "HKCU\\Software\\App\\Count", "SUCCESS",
            "Type: REG_DWORD, Length: 4, Data: 4294967295") +
        Row("10:00:00,0000001", "100", "RegSetValue", "HKCR\\.txt\\Note", "SUCCESS",
            "Type: REG_SZ, Length: 12, Data: a, b: c") +
        Row("10:00:00,0000002", "100", "RegSetValue", "HKLM\\Software\\App\\Big", "SUCCESS",
            "Type: REG_QWORD, Length: 8, Data: 81985529216486895") +
        Row("10:00:00,0000003", "100", "RegDeleteValue", "HKLM\\Software\\App\\Old", "SUCCESS",
            "") +
        Row("10:00:00,0000004", "100", "RegEnumKey", "HKLM\\Software", "SUCCESS",
            "Index: 3, Name: App") +
        Row("10:00:00,0000005", "100", "RegQueryKey", "HKLM\\Software\\App", "SUCCESS",
            "Query: Name, Name: \\REGISTRY\\MACHINE\\SOFTWARE\\App") +
        Row("10:00:00,0000006", "100", "RegDeleteKey", "HKLM\\Software\\App\\", "SUCCESS", "") +
        Row("10:00:00,0000007", "100", "RegLoadKey", "HKLM\\Hive", "SUCCESS", "") +
        Row("10:00:00,0000008", "100", "RegOpenKey", "HKLM\\Software\\App", "ACCESS DENIED",
            "Desired Access: Query Value, Enumerate Sub Keys");
    const TempLog file("crafted.csv", log);
    const workload::Workload w = MustLoad(file.Path());
    ASSERT_EQ(w.Steps.size(), 8u);  // RegLoadKey is no operation the drivers see

    EXPECT_EQ(w.Steps[0].Kind, StepKind::SetValue);
    EXPECT_EQ(Narrow(w.Steps[0].Path), CurrentUser() + "\\Software\\App");
    EXPECT_EQ(w.Steps[0].Data, base::DwordBytes(0xFFFFFFFF));
    EXPECT_EQ(Narrow(w.Steps[1].Path), "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\.txt");
    std::vector<uint8_t> cut = base::StringBytes(u"a, b: c");  // 16 bytes, cut to Length 12
    cut.resize(12);
    EXPECT_EQ(w.Steps[1].Data, cut);
    EXPECT_EQ(w.Steps[2].Type, static_cast<uint32_t>(REG_QWORD));
    EXPECT_EQ(w.Steps[2].Data, base::QwordBytes(0x0123456789ABCDEFULL));
    EXPECT_EQ(w.Steps[3].Kind, StepKind::DeleteValue);
    EXPECT_EQ(Narrow(w.Steps[3].ValueName), "Old");
    EXPECT_EQ(w.Steps[4].Kind, StepKind::EnumerateKey);
    EXPECT_EQ(w.Steps[4].Index, 3u);
    EXPECT_EQ(Narrow(w.Steps[4].ValueName), "App");
    EXPECT_EQ(w.Steps[4].InfoClass, static_cast<uint32_t>(KeyBasicInformation));
    EXPECT_EQ(w.Steps[5].InfoClass, static_cast<uint32_t>(KeyNameInformation));
    EXPECT_EQ(w.Steps[6].Kind, StepKind::DeleteKey);
    EXPECT_EQ(Narrow(w.Steps[6].Path), "\\REGISTRY\\MACHINE\\Software\\App");
    EXPECT_EQ(w.Steps[7].Status, STATUS_ACCESS_DENIED);
    for (const Step& s : w.Steps) {
        EXPECT_EQ(s.ProcessId, 100u);
    }
}

TEST(ProcmonCrafted, TimesCrossMidnightAndTakeEitherNotation) {
    const std::string log =
        std::string(kHeader) +
        Row("11:59:59.5000000 PM", "8", "RegCloseKey", "HKLM\\A", "SUCCESS", "") +
        Row("12:00:00.2500000 AM", "8", "RegCloseKey", "HKLM\\A", "SUCCESS", "") +
        Row("00:00:01,0000000", "8", "RegCloseKey", "HKLM\\A", "SUCCESS", "");
    const TempLog file("midnight.csv", log);
    const workload::Workload w = MustLoad(file.Path());
    ASSERT_EQ(w.Steps.size(), 3u);
    EXPECT_EQ(w.Steps[0].Time, kLogDay + 86399 * kSecond + kSecond / 2);
    EXPECT_EQ(w.Steps[1].Time, kLogDay + 86400 * kSecond + kSecond / 4);
    EXPECT_EQ(w.Steps[2].Time, kLogDay + 86401 * kSecond);
}

struct BadCsv {
    const char* Name;
    std::string Content;
    const char* Expected;  // the error must contain this
};

void PrintTo(const BadCsv& c, std::ostream* os) { *os << c.Name; }

class ProcmonMalformed : public ::testing::TestWithParam<BadCsv> {};

TEST_P(ProcmonMalformed, ErrorNamesFileAndLine) {
    const TempLog file("bad.csv", GetParam().Content);
    const std::string error = LoadError(file.Path());
    EXPECT_NE(error.find(file.Path() + ":"), std::string::npos) << error;
    EXPECT_NE(error.find(GetParam().Expected), std::string::npos) << error;
}

const std::string kGoodRow = Row("10:00:00,0", "8", "RegCloseKey", "HKLM\\A", "SUCCESS", "");

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcmonMalformed,
    ::testing::Values(
        BadCsv{
            "TooFewColumns",
            std::string(kHeader) + kGoodRow + "\"10:00:01,0\",\"app.exe\",\"8\",\"RegCloseKey\"\n",
            ":3: the row has 4 columns, the header 7"},
        BadCsv{"QuoteNeverCloses",
               std::string(kHeader) + kGoodRow + "\"10:00:01,0\",\"app.exe\",\"8\",\"RegCl\n",
               ":3: quoted field never closes"},
        BadCsv{"MissingColumn", "\"Time of Day\",\"Process Name\",\"PID\",\"Operation\"\n",
               ":1: the header has no \"Path\" column"},
        BadCsv{"BadTime",
               std::string(kHeader) + Row("25:00:00", "8", "RegCloseKey", "HKLM\\A", "SUCCESS", ""),
               ":2: \"Time of Day\" \"25:00:00\" is not a time of day"},
        BadCsv{
            "BadPid",
            std::string(kHeader) + Row("10:00:00", "x8", "RegCloseKey", "HKLM\\A", "SUCCESS", ""),
            ":2: PID \"x8\" is not a number"},
        BadCsv{"UnknownHive",
               std::string(kHeader) + Row("10:00:00", "8", "RegOpenKey", "HKXX\\A", "SUCCESS", ""),
               ":2: Path \"HKXX\\A\" names no known hive"},
        BadCsv{"DataNotOfItsType",
               std::string(kHeader) + Row("10:00:00", "8", "RegSetValue", "HKLM\\A\\V", "SUCCESS",
                                          "Type: REG_DWORD, Length: 4, Data: one"),
               ":2: Data \"one\" does not fit type REG_DWORD"},
        BadCsv{"UnknownType",
               std::string(kHeader) + Row("10:00:00", "8", "RegSetValue", "HKLM\\A\\V", "SUCCESS",
                                          "Type: REG_STRANGE, Length: 4, Data: 1"),
               ":2: unknown value type \"REG_STRANGE\""},
        // Read as a stream, a record is held only up to its cap.
        BadCsv{"ARecordLongerThanTheCap",
               std::string(kHeader) + kGoodRow + std::string((16u << 20) + 1, 'a'),
               ":3: a record longer than 16 MiB, the longest the reader takes"},
        BadCsv{"AQuotedRecordLongerThanTheCap",
               std::string(kHeader) + "\"" + std::string((16u << 20) + 1, '\n'),
               ":2: a record longer than 16 MiB"},
        BadCsv{"StartWithoutParent",
               std::string(kHeader) +
                   Row("10:00:00", "8", "Process Start", "", "SUCCESS", "Command line: x"),
               ":2: \"Process Start\" without \"Parent PID: n\""}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace quorvel::replay::test
