// Scenario files played through both drivers: values of every type arrive
// decoded as they were set, the gate and the purge meet the player's count
// at their exact boundaries, and a bad scenario stops the run with the file
// and line named.
#include <gtest/gtest.h>

#include "QuorvelProcess.h"

namespace quorvel::tools::test {
namespace {

#if defined(QUORVEL_HAVE_RUN)

std::vector<nlohmann::json> Registry(const Outcome& run) {
    std::vector<nlohmann::json> out;
    for (const auto& e : JsonLines(run.Out)) {
        if (e["source"] == "registry") out.push_back(e);
    }
    return out;
}

// A record longer than the client's first buffer (1 MiB): the driver says
// so instead of handing back 0 bytes, the client doubles its buffer, and the
// record and everything behind it arrive.
TEST(ScenarioRun, AValueLongerThanThePollBufferArrives) {
    ScratchDir dir;
    const std::string big(3 * 512 * 1024 * 2, 'a');  // 1.5 MiB of 0xaa, as hex
    const std::string scenario =
        dir.Write("big.scn",
                  "process 1000 4 \\Device\\HarddiskVolume2\\t.exe\nat 1\n"
                  "set 1000 HKLM\\SOFTWARE\\T big REG_BINARY " +
                      big + "\nset 1000 HKLM\\SOFTWARE\\T after REG_DWORD 1\n");
    const Outcome run = RunQuorvel({"run", "--scenario", scenario, "--format", "jsonl"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    const auto events = Registry(run);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["path"], "\\REGISTRY\\MACHINE\\SOFTWARE\\T\\big");
    EXPECT_EQ(events[0]["data_size"], 3 * 512 * 1024);
    EXPECT_EQ(events[1]["path"], "\\REGISTRY\\MACHINE\\SOFTWARE\\T\\after");
    EXPECT_NE(run.Err.find("registry poll buffer: doubled 1 times, to 2097152 bytes"),
              std::string::npos)
        << run.Err;
}

TEST(ScenarioRun, ValuesOfEveryTypeArriveAsSet) {
    ScratchDir dir;
    const std::string scenario =
        dir.Write("types.scn", R"(process 1000 4 \Device\HarddiskVolume2\t.exe
at 1
set 1000 HKLM\SOFTWARE\T sz REG_SZ "héllo wörld"
set 1000 HKLM\SOFTWARE\T multi REG_MULTI_SZ a "b c" ""
set 1000 HKLM\SOFTWARE\T dw REG_DWORD 0xdeadbeef
set 1000 HKLM\SOFTWARE\T be REG_DWORD_BIG_ENDIAN 0x01020304
set 1000 HKLM\SOFTWARE\T qw REG_QWORD 0x0102030405060708
set 1000 HKLM\SOFTWARE\T bin REG_BINARY 00ff10
set 1000 HKLM\SOFTWARE\T odd REG_SZ hex:616263
set 1000 HKLM\SOFTWARE\T short REG_DWORD hex:010203
set 1000 HKLM\SOFTWARE\T empty REG_BINARY
set 1000 HKLM\SOFTWARE\T "" REG_SZ default
query 1000 HKLM\SOFTWARE\T sz KeyValueFullInformation
)");
    const Outcome run = RunQuorvel({"run", "--scenario", scenario, "--format", "jsonl"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    const auto events = Registry(run);
    ASSERT_EQ(events.size(), 11u) << run.Out;
    const std::string key = "\\REGISTRY\\MACHINE\\SOFTWARE\\T";
    struct Expected {
        const char* Value;
        const char* Type;
        const char* Kind;
        nlohmann::json Data;
        int Size;
    };
    const Expected expected[] = {
        {"sz", "REG_SZ", "text", "h\xc3\xa9llo w\xc3\xb6rld", 24},
        {"multi", "REG_MULTI_SZ", "strings", nlohmann::json::array({"a", "b c"}), 16},
        {"dw", "REG_DWORD", "number", 0xdeadbeefu, 4},
        {"be", "REG_DWORD_BIG_ENDIAN", "number", 0x01020304, 4},
        // 64-bit numbers are strings: jq's doubles would round them.
        {"qw", "REG_QWORD", "number", "72623859790382856", 8},
        {"bin", "REG_BINARY", "hex", "00ff10", 3},
        {"odd", "REG_SZ", "hex", "616263", 3},
        {"short", "REG_DWORD", "hex", "010203", 3},
        {"empty", "REG_BINARY", "none", nullptr, 0},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        const Expected& x = expected[i];
        SCOPED_TRACE(x.Value);
        const auto& e = events[i];
        EXPECT_EQ(e["pid"], 1000);
        EXPECT_EQ(e["path"], key + "\\" + x.Value);
        EXPECT_EQ(e["info_name"], x.Type);
        EXPECT_EQ(e["data_kind"], x.Kind);
        EXPECT_EQ(e["data_size"], x.Size);
        if (!x.Data.is_null()) {
            EXPECT_EQ(e["data"], x.Data);
        }
        EXPECT_EQ(e["time"], "2026-03-01T12:00:01.000+00:00");
    }
    EXPECT_EQ(events[6]["data_problem"], "odd length 3");
    EXPECT_EQ(events[7]["data_problem"], "REG_DWORD of 3 bytes instead of 4");
    // The unnamed value: the key's name alone, no type, no data.
    EXPECT_EQ(events[9]["path"], key);
    EXPECT_EQ(events[9]["info"], 0);
    EXPECT_EQ(events[9]["data_size"], 0);
    EXPECT_EQ(events[10]["operation"], "RegNtPreQueryValueKey");
    EXPECT_EQ(events[10]["info_name"], "KeyValueFullInformation");
}

TEST(ScenarioRun, GateBoundariesMatchThePlayersCount) {
    ScratchDir dir;
    // Last poll at 0 s. 10 s later a record is admitted, 11 s later refused;
    // the expiry at 15 s finds a gap of exactly 15 and keeps the queue, the
    // one at 30 s purges it.
    const std::string scenario = dir.Write("gate.scn", R"(timezone UTC
at 0.5
pause
at 10.5
set 4 HKLM\SOFTWARE\G admitted REG_DWORD 1
at 11
set 4 HKLM\SOFTWARE\G refused REG_DWORD 2
at 31
resume
at 32
set 4 HKLM\SOFTWARE\G after REG_DWORD 3
)");
    const Outcome run =
        RunQuorvel({"run", "--scenario", scenario, "--format", "jsonl", "--debug-output"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    std::vector<std::string> paths, warnings;
    for (const auto& e : JsonLines(run.Out)) {
        if (e["source"] == "registry") paths.push_back(e["path"]);
        if (e["source"] == "debug" &&
            e["line"].get<std::string>().find("WARNING") != std::string::npos)
            warnings.push_back(e["time"]);
    }
    EXPECT_EQ(paths, std::vector<std::string>{"\\REGISTRY\\MACHINE\\SOFTWARE\\G\\after"});
    EXPECT_EQ(warnings, std::vector<std::string>{"2026-03-01T12:00:30.000+00:00"});
    EXPECT_NE(run.Err.find("registry records: 3 expected, 1 received, 1 refused by the gate, "
                           "1 purged (1 purge warning)"),
              std::string::npos)
        << run.Err;
    EXPECT_EQ(run.Err.find("not accounted"), std::string::npos) << run.Err;
}

TEST(ScenarioRun, OperationsWithoutAnOpenMakeNoRecordsOfThePlayers) {
    ScratchDir dir;
    // An operation or a close whose open the scenario does not hold goes
    // through a handle opened before the drivers loaded. Only once the key is
    // deleted and made again does the player open it itself, and says so.
    const std::string scenario = dir.Write("handles.scn", R"(at 1
close 4 HKLM\SOFTWARE\H
query 4 HKLM\SOFTWARE\H v
open 4 HKLM\SOFTWARE\H
delete-key 4 HKLM\SOFTWARE\H
close 4 HKLM\SOFTWARE\H
at 2
create 4 HKLM\SOFTWARE\H
close 4 HKLM\SOFTWARE\H
at 3
set 4 HKLM\SOFTWARE\H v REG_DWORD 1
)");
    const Outcome run = RunQuorvel({"run", "--scenario", scenario, "--format", "jsonl"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    std::vector<std::string> operations;
    for (const auto& e : Registry(run)) {
        operations.push_back(e["operation"]);
        EXPECT_EQ(e["path"].get<std::string>().rfind("\\REGISTRY\\MACHINE\\SOFTWARE\\H", 0), 0u);
    }
    EXPECT_EQ(operations, (std::vector<std::string>{
                              "RegNtPreKeyHandleClose", "RegNtPreQueryValueKey", "RegNtPostOpenKey",
                              "RegNtPreDeleteKey", "RegNtPreKeyHandleClose", "RegNtPostCreateKey",
                              "RegNtPreKeyHandleClose", "RegNtPostCreateKey", "RegNtPreSetValueKey",
                              "RegNtPreKeyHandleClose"}));
    EXPECT_NE(run.Err.find("10 expected, 10 received, 0 refused by the gate, 0 purged (0 purge "
                           "warnings); 2 of the player's own"),
              std::string::npos)
        << run.Err;
}

TEST(ScenarioRun, TimeZoneSetsTheRecordsLocalTimeAndItsOffset) {
    // The record is made at 12:00:02 UTC; the drivers stamp local time, the
    // client adds the offset it came with, or writes UTC under --utc.
    ScratchDir dir;
    const std::string scenario =
        dir.Write("tz.scn", "at 2\nset 4 HKLM\\SOFTWARE\\Z v REG_DWORD 1\n");
    const std::string zoned =
        dir.Write("zoned.scn", "timezone -03:30\nat 2\nset 4 HKLM\\SOFTWARE\\Z v REG_DWORD 1\n");
    struct Case {
        const char* Scenario;
        std::vector<std::string> Options;
        const char* Time;
    };
    const Case cases[] = {
        {"tz", {"--tz", "+05:30"}, "2026-03-01T17:30:02.000+05:30"},
        {"tz", {"--tz", "-08:00"}, "2026-03-01T04:00:02.000-08:00"},
        {"tz", {"--tz", "+05:45"}, "2026-03-01T17:45:02.000+05:45"},
        {"tz", {"--tz", "+14:00"}, "2026-03-02T02:00:02.000+14:00"},
        {"tz", {"--tz", "-12:00"}, "2026-03-01T00:00:02.000-12:00"},
        {"tz", {}, "2026-03-01T12:00:02.000+00:00"},
        {"tz", {"--tz", "+05:30", "--utc"}, "2026-03-01T12:00:02.000Z"},
        {"zoned", {}, "2026-03-01T08:30:02.000-03:30"},
        {"zoned", {"--utc"}, "2026-03-01T12:00:02.000Z"},
        {"zoned", {"--tz", "+01:00"}, "2026-03-01T13:00:02.000+01:00"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"run", "--scenario",
                                      std::string(c.Scenario) == "tz" ? scenario : zoned,
                                      "--format", "jsonl"};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        SCOPED_TRACE(c.Time);
        const Outcome run = RunQuorvel(args);
        ASSERT_EQ(run.Exit, 0) << run.Err;
        const auto events = Registry(run);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["time"], c.Time);
    }
}

TEST(ScenarioRun, ParseErrorsNameFileAndLine) {
    ScratchDir dir;
    const std::string scenario =
        dir.Write("bad.scn", "# fine\nat 1\nset 4 HKLM\\SOFTWARE\\B v REG_DWORD twelve\n");
    const Outcome run = RunQuorvel({"run", "--scenario", scenario});
    EXPECT_EQ(run.Exit, 2);
    EXPECT_NE(run.Err.find(scenario + ":3: the number 'twelve' is not a number"), std::string::npos)
        << run.Err;
    EXPECT_TRUE(run.Out.empty());
}

TEST(ScenarioRun, TheBuiltInWorkloadPrintsAsAScenarioThatPlaysTheSame) {
    ScratchDir dir;
    const Outcome printed = RunQuorvel({"run", "--print-scenario"});
    ASSERT_EQ(printed.Exit, 0);
    const std::string scenario = dir.Write("default.scn", printed.Out);
    const Outcome fromFile = RunQuorvel({"run", "--scenario", scenario, "--format", "jsonl"});
    const Outcome builtIn = RunQuorvel({"run", "--format", "jsonl"});
    EXPECT_EQ(fromFile.Exit, 0) << fromFile.Err;
    EXPECT_EQ(fromFile.Out, builtIn.Out);
}

#endif  // QUORVEL_HAVE_RUN

}  // namespace
}  // namespace quorvel::tools::test
