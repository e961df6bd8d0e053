// The recorded Sysmon logs, JSON lines and EVTX: every event of the kinds the
// replay uses comes out once, in kernel form, in time order.
#include <gtest/gtest.h>

#include <map>

#include "platform/regcallback.h"
#include "replay/ReplayTestSupport.h"
#include "tools/replay/ValueData.h"

namespace quorvel::replay::test {
namespace {

using workload::Step;
using workload::StepKind;

struct SysmonFixture {
    const char* File;
    size_t Starts, Exits, CreateKeys, DeleteKeys, SetValues;
    size_t Binary, Dword, Qword, Text, Empty;
};

// The counts of the fixtures' README.
const SysmonFixture kSysmonFixtures[] = {
    {"sysmon-json/cmd_psexec_lsa_secrets_dump_2020-10-1903305471.json", 4, 4, 13, 1, 23, 12, 8, 0,
     3, 0},
    {"sysmon-json/cmd_userinitmprlogonscript_batch_2020-10-1922471810.json", 1, 1, 3, 0, 19, 15, 1,
     1, 1, 1},
    {"sysmon-json/psh_control_panel_execution_2020-10-2201312134.json", 9, 6, 169, 1, 82, 40, 26,
     13, 2, 1},
    {"sysmon-evtx/rundll32_cmd_schtask.evtx", 8, 0, 10, 0, 24, 8, 16, 0, 0, 0},
    {"sysmon-evtx/Sysmon_12_DE_AntiForensics_MRU_DeleteKey.evtx", 0, 0, 2, 1, 0, 0, 0, 0, 0, 0},
    {"sysmon-evtx/DE_sysmon-3-rdp-tun.evtx", 13, 12, 0, 0, 0, 0, 0, 0, 0, 0},
    {"sysmon-evtx/sysmon_local_account_creation_and_added_admingroup_12_13.evtx", 0, 0, 5, 3, 9, 9,
     0, 0, 0, 0},
};

void PrintTo(const SysmonFixture& fixture, std::ostream* os) { *os << fixture.File; }

class SysmonFixtureTest : public ::testing::TestWithParam<SysmonFixture> {};

bool IsEvtx(const std::string& file) { return file.ends_with(".evtx"); }

TEST_P(SysmonFixtureTest, EveryUsedEventBecomesOneStep) {
    const SysmonFixture& fixture = GetParam();
    QV_REQUIRE_FIXTURE(path, fixture.File);
    if (IsEvtx(path) && !EvtxSupported()) GTEST_SKIP() << "this build reads no .evtx";
    const workload::Workload w = MustLoad(path);

    EXPECT_EQ(CountKind(w, StepKind::ProcessStart), fixture.Starts);
    EXPECT_EQ(CountKind(w, StepKind::ProcessExit), fixture.Exits);
    EXPECT_EQ(CountKind(w, StepKind::CreateKey), fixture.CreateKeys);
    EXPECT_EQ(CountKind(w, StepKind::DeleteKey), fixture.DeleteKeys);
    EXPECT_EQ(CountKind(w, StepKind::SetValue), fixture.SetValues);
    EXPECT_EQ(w.Steps.size(), fixture.Starts + fixture.Exits + fixture.CreateKeys +
                                  fixture.DeleteKeys + fixture.SetValues);

    const auto setOf = [&](uint32_t type, size_t size, bool anySize) {
        return CountSteps(w, [=](const Step& s) {
            return s.Kind == StepKind::SetValue && s.Type == type &&
                   (anySize ? !s.Data.empty() : s.Data.size() == size);
        });
    };
    EXPECT_EQ(setOf(REG_BINARY, 0, false), fixture.Binary);
    EXPECT_EQ(setOf(REG_DWORD, 4, false), fixture.Dword);
    EXPECT_EQ(setOf(REG_QWORD, 8, false), fixture.Qword);
    EXPECT_EQ(setOf(REG_SZ, 0, true), fixture.Text);
    EXPECT_EQ(setOf(REG_SZ, 0, false), fixture.Empty);
}

TEST_P(SysmonFixtureTest, StepsAreInKernelFormAndTimeOrder) {
    const SysmonFixture& fixture = GetParam();
    QV_REQUIRE_FIXTURE(path, fixture.File);
    if (IsEvtx(path) && !EvtxSupported()) GTEST_SKIP() << "this build reads no .evtx";
    const workload::Workload w = MustLoad(path);
    ASSERT_FALSE(w.Steps.empty());

    // The fixtures were recorded in 2019 and 2020 (UTC).
    constexpr int64_t k2019 = 131907744000000000;  // 2019-01-01
    constexpr int64_t k2021 = 132539328000000000;  // 2021-01-01
    for (size_t i = 0; i < w.Steps.size(); ++i) {
        const Step& s = w.Steps[i];
        SCOPED_TRACE(s.Origin);
        EXPECT_TRUE(s.Origin.starts_with(path + ":")) << s.Origin;
        EXPECT_GE(s.Time, k2019);
        EXPECT_LT(s.Time, k2021);
        if (i > 0) {
            EXPECT_LE(w.Steps[i - 1].Time, s.Time);
        }
        EXPECT_NE(s.ProcessId, 0u);
        if (s.Kind == StepKind::ProcessStart) {
            EXPECT_TRUE(Narrow(s.ImagePath).starts_with("\\Device\\HarddiskVolume"))
                << Narrow(s.ImagePath);
        } else if (s.Kind != StepKind::ProcessExit) {
            const std::string key = Narrow(s.Path);
            EXPECT_TRUE(key.starts_with("\\REGISTRY\\MACHINE\\") ||
                        key.starts_with("\\REGISTRY\\USER\\S-1-5-") ||
                        key.starts_with("\\REGISTRY\\A\\"))
                << key;
            EXPECT_FALSE(key.ends_with("\\")) << key;
            EXPECT_NE(Narrow(s.ValueName), "(Default)");
        }
    }
    EXPECT_FALSE(w.HasTimeZoneBias);  // Sysmon logs UTC; the run keeps its own zone
}

TEST_P(SysmonFixtureTest, ProcessesAtWorkBeforeTheirStartAreRunning) {
    const SysmonFixture& fixture = GetParam();
    QV_REQUIRE_FIXTURE(path, fixture.File);
    if (IsEvtx(path) && !EvtxSupported()) GTEST_SKIP() << "this build reads no .evtx";
    ExpectConsistentProcesses(MustLoad(path));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SysmonFixtureTest, ::testing::ValuesIn(kSysmonFixtures),
                         [](const auto& info) {
                             std::string name = info.param.File;
                             name = name.substr(name.find('/') + 1);
                             name = name.substr(0, name.find('.'));
                             for (char& c : name) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

const Step* FindStep(const workload::Workload& w, const std::string& originSuffix) {
    for (const Step& s : w.Steps) {
        if (s.Origin.ends_with(originSuffix)) return &s;
    }
    return nullptr;
}

TEST(SysmonJsonFixture, ValuesKeepTheirLoggedProcessTimeAndData) {
    QV_REQUIRE_FIXTURE(path,
                       "sysmon-json/cmd_userinitmprlogonscript_batch_2020-10-1922471810.json");
    const workload::Workload w = MustLoad(path);

    // Line 98: reg.exe sets UserInitMprLogonScript to a string.
    const Step* text = FindStep(w, ":98");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Kind, StepKind::SetValue);
    EXPECT_EQ(text->ProcessId, 8684u);
    EXPECT_EQ(text->Time, 132476356287610000);  // 2020-10-20 02:47:08.761 UTC
    EXPECT_EQ(Narrow(text->Path),
              "\\REGISTRY\\USER\\S-1-5-21-3940915590-64593676-1414006259-500\\Environment");
    EXPECT_EQ(Narrow(text->ValueName), "UserInitMprLogonScript");
    EXPECT_EQ(text->Type, static_cast<uint32_t>(REG_SZ));
    EXPECT_EQ(text->Data, base::StringBytes(u"C:\\Users\\wardog\\AppData\\Local\\Temp\\art.bat"));
    EXPECT_EQ(Narrow(text->ImagePath), "\\Device\\HarddiskVolume2\\windows\\system32\\reg.exe");

    // Line 77: QWORD (0x01d6a68b-0x48722ab7), high part first.
    const Step* qword = FindStep(w, ":77");
    ASSERT_NE(qword, nullptr);
    EXPECT_EQ(Narrow(qword->Path),
              "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\VFUProvider");
    EXPECT_EQ(Narrow(qword->ValueName), "StartTime");
    EXPECT_EQ(qword->Type, static_cast<uint32_t>(REG_QWORD));
    EXPECT_EQ(qword->Data, (std::vector<uint8_t>{0xb7, 0x2a, 0x72, 0x48, 0x8b, 0xa6, 0xd6, 0x01}));

    // Line 17: DWORD (0x0000004a); the value name holds a backslash-free tail.
    const Step* dword = FindStep(w, ":17");
    ASSERT_NE(dword, nullptr);
    EXPECT_EQ(dword->Type, static_cast<uint32_t>(REG_DWORD));
    EXPECT_EQ(dword->Data, (std::vector<uint8_t>{0x4a, 0, 0, 0}));
    EXPECT_EQ(Narrow(dword->ValueName), "cmd.exe");

    // Line 101: (Empty).
    const Step* empty = FindStep(w, ":101");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->Type, static_cast<uint32_t>(REG_SZ));
    EXPECT_TRUE(empty->Data.empty());
}

TEST(SysmonJsonFixture, ProcessStartsCarryParentAndKernelImage) {
    QV_REQUIRE_FIXTURE(path, "sysmon-json/psh_control_panel_execution_2020-10-2201312134.json");
    const workload::Workload w = MustLoad(path);
    const Step* start = FindStep(w, ":212");
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->Kind, StepKind::ProcessStart);
    EXPECT_EQ(start->ProcessId, 3632u);
    EXPECT_EQ(start->ParentId, 10632u);
    EXPECT_EQ(start->Time, 132478182706600000);  // 2020-10-22 05:31:10.660 UTC
    EXPECT_EQ(Narrow(start->ImagePath),
              "\\Device\\HarddiskVolume2\\Windows\\System32\\control.exe");

    const Step* exit = FindStep(w, ":336");
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->Kind, StepKind::ProcessExit);
    EXPECT_EQ(exit->ProcessId, 3632u);

    // Explorer works throughout without a logged start; services.exe is
    // named only as a parent.
    std::map<uint32_t, std::string> running;
    for (const workload::RunningProcess& p : w.Running) running[p.ProcessId] = Narrow(p.ImagePath);
    EXPECT_EQ(running[1072], "\\Device\\HarddiskVolume2\\windows\\Explorer.EXE");
    EXPECT_EQ(running[716], "\\Device\\HarddiskVolume2\\Windows\\System32\\services.exe");
    EXPECT_FALSE(running.contains(3632));  // started in the log
    EXPECT_FALSE(running.contains(4));

    // A bam value name starts with a backslash: the doubled one marks it.
    const Step* bam = FindStep(w, ":388");
    ASSERT_NE(bam, nullptr);
    EXPECT_EQ(Narrow(bam->Path),
              "\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Services\\bam\\State\\UserSettings\\"
              "S-1-5-21-3940915590-64593676-1414006259-500");
    EXPECT_EQ(Narrow(bam->ValueName), "\\Device\\HarddiskVolume2\\Windows\\System32\\conhost.exe");

    // The log holds a process exit (line 1100, 05:31:13.723) written after a
    // later start (line 1095, 05:31:13.727): time order wins.
    size_t exitIndex = 0, startIndex = 0;
    for (size_t i = 0; i < w.Steps.size(); ++i) {
        if (w.Steps[i].Origin.ends_with(":1100")) exitIndex = i;
        if (w.Steps[i].Origin.ends_with(":1095")) startIndex = i;
    }
    EXPECT_LT(exitIndex, startIndex);
}

TEST(SysmonEvtxFixture, DefaultValueAndRecordOrigin) {
    QV_REQUIRE_FIXTURE(path,
                       "sysmon-evtx/sysmon_local_account_creation_and_added_admingroup_12_13.evtx");
    if (!EvtxSupported()) GTEST_SKIP() << "this build reads no .evtx";
    const workload::Workload w = MustLoad(path);
    // "...\Names\support\(Default)" sets the key's unnamed value.
    const size_t defaults = CountSteps(w, [](const Step& s) {
        return s.Kind == StepKind::SetValue && s.ValueName.empty() &&
               Narrow(s.Path) ==
                   "\\REGISTRY\\MACHINE\\SAM\\SAM\\Domains\\Account\\Users\\Names\\support";
    });
    EXPECT_EQ(defaults, 4u);
    EXPECT_TRUE(w.Steps.front().Origin.starts_with(path + ":record "));
}

TEST(SysmonEvtxFixture, ProcessStartMatchesTheRecord) {
    QV_REQUIRE_FIXTURE(path, "sysmon-evtx/rundll32_cmd_schtask.evtx");
    if (!EvtxSupported()) GTEST_SKIP() << "this build reads no .evtx";
    const workload::Workload w = MustLoad(path);
    ASSERT_FALSE(w.Steps.empty());
    const Step& first = w.Steps.front();
    EXPECT_EQ(first.Kind, StepKind::ProcessStart);
    EXPECT_EQ(first.ProcessId, 8796u);
    EXPECT_EQ(first.ParentId, 836u);
    EXPECT_EQ(first.Time, 132479638491920000);  // 2020-10-23 21:57:29.192 UTC
    EXPECT_EQ(Narrow(first.ImagePath),
              "\\Device\\HarddiskVolume2\\Windows\\System32\\wbem\\WmiPrvSE.exe");
    EXPECT_EQ(first.Origin, path + ":record 1");
}

}  // namespace
}  // namespace quorvel::replay::test
