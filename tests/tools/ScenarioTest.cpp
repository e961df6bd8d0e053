// The scenario format: what each command becomes, and errors that name the
// file and line and say what is wrong.
#include <gtest/gtest.h>

#include "base/CivilTime.h"
#include "tools/workload/Scenario.h"

namespace quorvel::workload {
namespace {

const char* kSid = "S-1-5-21-1-2-3-1001";

// Parses text that must be good. A failure is recorded with EXPECT, since ASSERT cannot be used in
// a function that returns a value, and the caller goes on with whatever the workload holds. Tests
// therefore assert the size of a list before they index it. The name t.scn comes back in each
// step's Origin.
Workload Parse(const std::string& text) {
    Workload w;
    std::string error;
    EXPECT_TRUE(ParseScenario(text, "t.scn", &w, &error)) << error;
    return w;
}

// Takes ints so that characters and numbers can stand in one list. Each is cut to its low 8 bits,
// so a value above 255 would wrap without a message.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
    return std::vector<uint8_t>(b.begin(), b.end());
}

TEST(Scenario, CommandsBecomeSteps) {
    const Workload w = Parse(std::string(R"(# comment
timezone +02:00
start-time 2025-07-01T08:00:00Z
user )") + kSid + R"(
process 600 4 C:\Windows\System32\svc.exe
preset HKLM\SOFTWARE\A v REG_DWORD 7
at 1.5
start 1200 600 "\Device\HarddiskVolume2\Program Files\x.exe"
create 1200 HKCU\Software\X   # trailing comment
set 1200 HKCU\Software\X "" REG_SZ ""
set 1200 HKLM\SOFTWARE\X multi REG_MULTI_SZ a "b c"
wait 0.25
query 1200 HKCR\.txt v KeyValueFullInformation
enum-key 1200 HKU\S-1\Software 3
query-key 1200 \REGISTRY\MACHINE\SYSTEM
pause
at 20
resume
rename 1200 HKLM\SOFTWARE\X Y
exit 1200
)");
    // The bias is what has to be added to local time to get UTC, so a zone east of Greenwich has a
    // negative one: +02:00 becomes -7200 seconds in ticks.
    EXPECT_EQ(w.TimeZoneBias, -2 * 3600 * base::kTicksPerSecond);
    EXPECT_TRUE(w.HasTimeZoneBias);
    const int64_t start = base::TicksFromCivil(2025, 7, 1, 8, 0, 0);
    // The Z time is taken as UTC, and the timezone line above it does not shift it: 08:00Z stays 8
    // o'clock.
    EXPECT_EQ(w.StartTime, start);
    // A process line describes what already runs and a preset what the registry already holds.
    // Neither becomes a step; they land in Running and Before.
    ASSERT_EQ(w.Running.size(), 1u);
    EXPECT_EQ(w.Running[0].ImagePath, u"\\Device\\HarddiskVolume2\\Windows\\System32\\svc.exe");
    ASSERT_EQ(w.Before.size(), 1u);
    EXPECT_EQ(w.Before[0].Path, u"\\REGISTRY\\MACHINE\\SOFTWARE\\A");
    EXPECT_EQ(w.Before[0].Data, Bytes({7, 0, 0, 0}));

    // Eleven commands act. The at and wait lines only move the clock that stamps the steps behind
    // them.
    ASSERT_EQ(w.Steps.size(), 11u);
    const Step& s0 = w.Steps[0];
    EXPECT_EQ(s0.Kind, StepKind::ProcessStart);
    // 1.5 s in whole ticks: multiplying by 15 before dividing by 10 keeps the sum in integers.
    EXPECT_EQ(s0.Time, start + 15 * base::kTicksPerSecond / 10);
    EXPECT_EQ(s0.ProcessId, 1200u);
    EXPECT_EQ(s0.ParentId, 600u);
    EXPECT_EQ(s0.ImagePath, u"\\Device\\HarddiskVolume2\\Program Files\\x.exe");
    EXPECT_EQ(s0.Origin, "t.scn:8");

    EXPECT_EQ(w.Steps[1].Kind, StepKind::CreateKey);
    EXPECT_EQ(w.Steps[1].Path, u"\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\Software\\X");
    const Step& unnamed = w.Steps[2];
    EXPECT_EQ(unnamed.ValueName, u"");
    EXPECT_EQ(unnamed.Type, 1u);
    EXPECT_EQ(unnamed.Data, Bytes({0, 0}));  // "" is an empty string with its NUL
    // UTF-16LE, with a NUL behind each string and one more to end the list: a, NUL, "b c", NUL,
    // NUL makes 7 units, 14 bytes.
    EXPECT_EQ(w.Steps[3].Data, Bytes({'a', 0, 0, 0, 'b', 0, ' ', 0, 'c', 0, 0, 0, 0, 0}));

    const Step& query = w.Steps[4];
    // The wait adds to the time reached: 1.5 s + 0.25 s = 1.75 s, written as 175 / 100.
    EXPECT_EQ(query.Time, start + 175 * base::kTicksPerSecond / 100);
    // HKCR has no root of its own in kernel paths; it is mapped to the machine's Classes key.
    EXPECT_EQ(query.Path, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\.txt");
    EXPECT_EQ(query.InfoClass, 1u);
    EXPECT_EQ(w.Steps[5].Kind, StepKind::EnumerateKey);
    EXPECT_EQ(w.Steps[5].Index, 3u);
    EXPECT_EQ(w.Steps[5].InfoClass, 0u);  // basic information unless told
    EXPECT_EQ(w.Steps[6].InfoClass, 2u);  // query-key: full information
    EXPECT_EQ(w.Steps[7].Kind, StepKind::ClientPause);
    EXPECT_EQ(w.Steps[8].Kind, StepKind::ClientResume);
    // An at counts from the start time and not from the previous step, so this is 20 s and not
    // 1.75 s + 20 s.
    EXPECT_EQ(w.Steps[8].Time, start + 20 * base::kTicksPerSecond);
    // The new name stays a single key name; it is not expanded to a full path as the key is.
    EXPECT_EQ(w.Steps[9].NewName, u"Y");
    EXPECT_EQ(w.Steps[10].Kind, StepKind::ProcessExit);
}

TEST(Scenario, DataOfEachType) {
    struct Case {
        const char* Data;  // type and data fields of a set line
        std::vector<uint8_t> Bytes;
    };
    // No data field and an empty one differ: REG_SZ alone gives 0 bytes, while REG_MULTI_SZ alone
    // still gets the NUL that ends its list. Hex fields are joined, so "00ff 10" is 3 bytes. The
    // hex: form skips the type's own encoding, which is how a REG_DWORD of 3 bytes can be written.
    const Case cases[] = {
        {"REG_SZ ab", Bytes({'a', 0, 'b', 0, 0, 0})},
        {"REG_EXPAND_SZ %x%", Bytes({'%', 0, 'x', 0, '%', 0, 0, 0})},
        {"REG_SZ \"\xc3\xa9\"", Bytes({0xe9, 0, 0, 0})},
        {"REG_SZ", {}},
        {"REG_MULTI_SZ", Bytes({0, 0})},
        {"REG_DWORD 0x01020304", Bytes({4, 3, 2, 1})},
        {"REG_DWORD 4294967295", Bytes({255, 255, 255, 255})},
        {"REG_DWORD_BIG_ENDIAN 0x01020304", Bytes({1, 2, 3, 4})},
        {"REG_QWORD 0x0102030405060708", Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
        {"REG_BINARY 00ff 10", Bytes({0, 255, 16})},
        {"REG_NONE", {}},
        {"99 abcd", Bytes({0xab, 0xcd})},
        {"REG_DWORD hex:010203", Bytes({1, 2, 3})},
        {"REG_SZ hex:61 62 63", Bytes({'a', 'b', 'c'})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Data);
        // The at line makes no step, so the set line is the only one. Process 4 can be used
        // without a process line.
        const Workload w = Parse(std::string("at 1\nset 4 HKLM\\SOFTWARE\\T v ") + c.Data + "\n");
        ASSERT_EQ(w.Steps.size(), 1u);
        EXPECT_EQ(w.Steps[0].Data, c.Bytes);
    }
}

TEST(Scenario, ErrorsNameTheFileAndLine) {
    struct Case {
        std::string Text;
        std::string Error;
    };
    const std::string start = "process 8 4 \\Device\\x.exe\n";
    // An expected error may stop early, because only its beginning is compared. It must reach far
    // enough to tell the case from its neighbours.
    const Case cases[] = {
        {"\nsett 4 HKLM\\A v REG_SZ x\n", "t.scn:2: unknown command 'sett'"},
        {"set 4 HKLM\\A\n", "t.scn:1: usage: set <pid> <key> <value-name> <type> [<data>...]"},
        {"exit\n", "t.scn:1: usage: exit <pid>"},
        {"open 5 HKLM\\A\n", "t.scn:1: process id 5 is not a multiple of 4 above 0"},
        {"open x HKLM\\A\n", "t.scn:1: process id 'x' is not a number"},
        {"open 12 HKLM\\A\n", "t.scn:1: process 12 is not running here"},
        {start + "exit 8\nexit 8\n", "t.scn:3: process 8 is not running here"},
        {start + "start 8 4 \\Device\\y.exe\n", "t.scn:2: process 8 is already running"},
        {"open 4 SOFTWARE\\A\n", "t.scn:1: key 'SOFTWARE\\A' is not under HKLM"},
        {"open 4 HKLM\\A\\\\B\n", "t.scn:1: key 'HKLM\\A\\\\B' has an empty part"},
        {"open 4 HKCU\\Software\n", "t.scn:1: HKCU needs a user line first"},
        {"set 4 HKLM\\A v REG_FOO 1\n", "t.scn:1: type 'REG_FOO' is not a REG_ type"},
        {"set 4 HKLM\\A v REG_DWORD abc\n", "t.scn:1: the number 'abc' is not a number"},
        {"set 4 HKLM\\A v REG_DWORD 0x100000000\n", "t.scn:1: the number '0x100000000'"},
        {"set 4 HKLM\\A v REG_DWORD 1 2\n", "t.scn:1: REG_DWORD takes one number"},
        {"set 4 HKLM\\A v REG_SZ a b\n", "t.scn:1: REG_SZ takes one text field"},
        {"set 4 HKLM\\A v REG_BINARY abc\n", "t.scn:1: hex data 'abc' has an odd number of digits"},
        {"set 4 HKLM\\A v REG_BINARY zz\n", "t.scn:1: hex data 'zz' holds 'z'"},
        {"set 4 \"HKLM\\A v REG_SZ x\n", "t.scn:1: unterminated quote"},
        {"set 4 HKLM\\A \"v\"x REG_SZ x\n", "t.scn:1: text right after a closing quote"},
        {"at 5\nat 4\n", "t.scn:2: at 4 lies before the time already reached"},
        {"at 1.2.3\n", "t.scn:1: at '1.2.3' is not a number of seconds"},
        {"wait -1\n", "t.scn:1: wait '-1' is not a number of seconds"},
        {"pause\ntimezone +01:00\n", "t.scn:2: timezone must come before the first timed command"},
        {"timezone +25:00\n", "t.scn:1: timezone '+25:00' is not +HH:MM"},
        {"timezone +14:30\n",
         "t.scn:1: timezone '+14:30' is not +HH:MM, -HH:MM or UTC (from -12:00 to +14:00 in "
         "quarter hours)"},
        {"timezone -01:10\n", "t.scn:1: timezone '-01:10' is not +HH:MM"},
        {"start-time 2026-03-01T12:00:00+01:00\n",
         "t.scn:1: start-time '2026-03-01T12:00:00+01:00'"},
        {"start-time 2026-02-30T12:00:00Z\n", "t.scn:1: start-time '2026-02-30T12:00:00Z'"},
        {"start-time 2026-13-01T00:00:00Z\n", "t.scn:1: start-time '2026-13-01T00:00:00Z'"},
        {"resume\n", "t.scn:1: the client is not paused"},
        {"pause\npause\n", "t.scn:2: the client is already paused"},
        {"query 4 HKLM\\A v KeyNoSuchInformation\n",
         "t.scn:1: 'KeyNoSuchInformation' is not a key value information class"},
        {"rename 4 HKLM\\A B\\C\n", "t.scn:1: new name 'B\\C' must be one key name"},
        {"start 8 4 x.exe\n", "t.scn:1: image 'x.exe' is neither a kernel path"},
        {"user nobody\n", "t.scn:1: user 'nobody' is not a SID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        Workload w;
        // A marker that a parser writing into the workload before it has read the whole text would
        // overwrite.
        w.Description = "untouched";
        std::string error;
        EXPECT_FALSE(ParseScenario(c.Text, "t.scn", &w, &error));
        // Cuts the message to the length of the expected beginning. A message shorter than that is
        // compared whole and fails.
        EXPECT_EQ(error.substr(0, c.Error.size()), c.Error) << error;
        EXPECT_EQ(w.Description, "untouched");  // nothing of a bad scenario is kept
    }
}

TEST(Scenario, MissingFileIsNamed) {
    Workload w;
    std::string error;
    // The file cannot be opened, so the error names the path alone, without a line number.
    EXPECT_FALSE(LoadScenario("/nonexistent/dir/x.scn", &w, &error));
    EXPECT_EQ(error, "cannot read /nonexistent/dir/x.scn");
}

// The run tests rely on this timeline of the built-in workload.
TEST(Scenario, BuiltInWorkloadHasItsSilentSpell) {
    const Workload w = DefaultWorkload();
    const int64_t start = base::TicksFromCivil(2026, 3, 1, 12, 0, 0);
    EXPECT_EQ(w.StartTime, start);
    // The workload plays at +01:00, so its start at 12:00 UTC shows as 13:00 in local times.
    EXPECT_EQ(w.TimeZoneBias, -3600 * base::kTicksPerSecond);
    // Offsets from the start are never negative here, so -1 left in pause or resume means that the
    // step was not found.
    int64_t pause = -1, resume = -1, last = 0;
    size_t starts = 0, exits = 0;
    for (const Step& s : w.Steps) {
        if (s.Kind == StepKind::ClientPause) pause = s.Time - start;
        if (s.Kind == StepKind::ClientResume) resume = s.Time - start;
        starts += s.Kind == StepKind::ProcessStart;
        exits += s.Kind == StepKind::ProcessExit;
        // Overwritten on each pass, so it ends as the offset of the final step in the list.
        last = s.Time - start;
    }
    // The client is away from 27.5 s to 50 s, a silence of 22.5 s.
    EXPECT_EQ(pause, 275 * base::kTicksPerSecond / 10);
    EXPECT_EQ(resume, 50 * base::kTicksPerSecond);
    // Two more starts than exits, so some of the started processes are still running when the
    // workload ends.
    EXPECT_EQ(starts, 11u);
    EXPECT_EQ(exits, 9u);
    EXPECT_LE(last, 60 * base::kTicksPerSecond);
    EXPECT_GE(last, 50 * base::kTicksPerSecond);
}

}  // namespace
}  // namespace quorvel::workload
