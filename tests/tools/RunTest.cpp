// quorvel run with the built-in workload, as a user runs it: a clean exit,
// nothing left behind by either driver, and the silent spell of the client
// showing where it must: records refused by the gate from 11 s after the
// last poll, the purge warning at the first timer expiry more than 15 s
// after it, and nothing of the spell delivered but the process records.
#include <gtest/gtest.h>

#include <algorithm>

#include "QuorvelProcess.h"

namespace quorvel::tools::test {
namespace {

#if defined(QUORVEL_HAVE_RUN)

// The built-in workload's timeline (DefaultScenario.cpp), local time +01:00.
constexpr const char* kLastPoll = "2026-03-01T13:00:27.000";
constexpr const char* kPause = "2026-03-01T13:00:27.500";
constexpr const char* kFirstRefusal = "2026-03-01T13:00:38.000";
constexpr const char* kPurge = "2026-03-01T13:00:45.000";
constexpr const char* kResume = "2026-03-01T13:00:50.000";

const Outcome& DefaultRun() {
    static const Outcome outcome = RunQuorvel({"run", "--format", "jsonl", "--debug-output"});
    return outcome;
}

TEST(RunDefault, ExitsCleanWithNothingLeftBehind) {
    const Outcome& run = DefaultRun();
    EXPECT_EQ(run.Exit, 0) << run.Err;
    EXPECT_NE(run.Err.find("after unload: QuorvelRegistryMonitor: clean; "
                           "QuorvelProcessMonitor: clean"),
              std::string::npos)
        << run.Err;
    EXPECT_EQ(run.Err.find("warning:"), std::string::npos) << run.Err;
    EXPECT_EQ(run.Err.find("error:"), std::string::npos) << run.Err;
}

TEST(RunDefault, SilentSpellRefusesThenPurgesWhereItShould) {
    const Outcome& run = DefaultRun();
    ASSERT_EQ(run.Exit, 0) << run.Err;
    const std::string err = run.Err;
    const auto note = [&](const std::string& time, const std::string& text) {
        return err.find("quorvel: " + time + " " + text) != std::string::npos;
    };
    EXPECT_TRUE(note(kPause, std::string("the client goes silent (last poll at ") + kLastPoll))
        << err;
    EXPECT_TRUE(note(kFirstRefusal, "the registry monitor refuses new records: no poll for 11 s"))
        << err;
    EXPECT_TRUE(note(kPurge,
                     "the registry monitor purged its queue after 18 s without a poll: "
                     "2 records admitted since will never arrive"))
        << err;
    EXPECT_TRUE(note(kResume, "the client polls again after 23.0 s")) << err;
    EXPECT_NE(err.find("3 refused by the gate, 2 purged (1 purge warning)"), std::string::npos)
        << err;

    const auto events = JsonLines(run.Out);
    std::vector<std::string> warnings;
    size_t warningAt = 0, lateStartAt = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        const std::string time = e["time"];
        if (e["source"] == "debug" &&
            e["line"] ==
                "QuorvelRegistryMonitor: WARNING Userspace IOCTL timeout, clearing old "
                "queued registry events") {
            warnings.push_back(time);
            warningAt = i;
        }
        // No registry record of the silent spell reaches the client.
        if (e["source"] == "registry") {
            EXPECT_FALSE(time > kPause && time < kResume) << e.dump();
        }
        if (e["operation"] == "ProcessStart" && e["pid"] == 5012) lateStartAt = i;
    }
    // Debug lines carry the run's offset like the events.
    EXPECT_EQ(warnings, std::vector<std::string>{std::string(kPurge) + "+01:00"});
    // The process started during the spell is kept by its driver and comes
    // once the client is back, after the purge.
    EXPECT_GT(lateStartAt, warningAt);
}

TEST(RunDefault, EveryProcessOfTheWorkloadComesOnceWithItsImage) {
    const Outcome& run = DefaultRun();
    ASSERT_EQ(run.Exit, 0) << run.Err;
    std::map<uint32_t, int> starts, exits;
    for (const auto& e : JsonLines(run.Out)) {
        if (e["operation"] == "ProcessStart") {
            ++starts[e["pid"].get<uint32_t>()];
            EXPECT_NE(e["path"].get<std::string>().rfind("\\Device\\HarddiskVolume2\\", 0),
                      std::string::npos)
                << e.dump();
        }
        if (e["operation"] == "ProcessExit") {
            ++exits[e["pid"].get<uint32_t>()];
            // An exit is looked up while the process still exists.
            EXPECT_NE(e["path"], "") << e.dump();
        }
    }
    EXPECT_EQ(starts.size(), 11u);
    EXPECT_EQ(exits.size(), 9u);
    for (auto [pid, n] : starts) EXPECT_EQ(n, 1) << pid;
    for (auto [pid, n] : exits) EXPECT_EQ(n, 1) << pid;
    EXPECT_NE(run.Err.find("process records: 20 expected, 20 received"), std::string::npos);
}

TEST(RunDefault, ValuesOfSeveralTypesArriveDecoded) {
    const Outcome& run = DefaultRun();
    std::map<std::string, nlohmann::json> sets;
    for (const auto& e : JsonLines(run.Out)) {
        if (e["operation"] == "RegNtPreSetValueKey") sets[e["path"]] = e;
    }
    const std::string service =
        "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\SampleUpdate\\";
    ASSERT_TRUE(sets.count(service + "Start"));
    EXPECT_EQ(sets[service + "Start"]["data"], 2);
    EXPECT_EQ(sets[service + "Start"]["info_name"], "REG_DWORD");
    EXPECT_EQ(sets[service + "ImagePath"]["info_name"], "REG_EXPAND_SZ");
    EXPECT_EQ(sets[service + "ImagePath"]["data"],
              "\"%ProgramFiles%\\Sample\\SampleUpdate.exe\" --service");
    EXPECT_EQ(sets[service + "DependOnService"]["data"], nlohmann::json::array({"Tcpip", "Afd"}));
    EXPECT_EQ(sets[service + "FailureActions"]["data_kind"], "hex");
    EXPECT_EQ(sets["\\REGISTRY\\MACHINE\\SOFTWARE\\Sample\\Update\\LastCheck"]["info_name"],
              "REG_QWORD");
    const std::string run_key =
        "\\REGISTRY\\USER\\S-1-5-21-3623811015-3361044348-30300820-1013\\Software\\Microsoft\\"
        "Windows\\CurrentVersion\\Run\\SampleTray";
    ASSERT_TRUE(sets.count(run_key));
    EXPECT_EQ(sets[run_key]["pid"], 4420);
    EXPECT_EQ(sets[run_key]["data"],
              "C:\\Users\\alice\\AppData\\Roaming\\Sample\\tray.exe /autostart");
}

TEST(RunDefault, IsTheSameEveryTime) {
    const Outcome again = RunQuorvel({"run", "--format", "jsonl", "--debug-output"});
    EXPECT_EQ(again.Out, DefaultRun().Out);
}

TEST(RunFilters, ShowOnlyWhatIsAskedAndCountEverything) {
    const Outcome run =
        RunQuorvel({"run", "--format", "jsonl", "--op", "SetValue,ProcessStart", "--pid", "732",
                    "--pid", "4300", "--path-prefix", "hklm\\system"});
    ASSERT_EQ(run.Exit, 0) << run.Err;
    const auto events = JsonLines(run.Out);
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) {
        EXPECT_EQ(e["operation"], "RegNtPreSetValueKey");
        EXPECT_EQ(e["pid"], 732);
        EXPECT_EQ(e["path"].get<std::string>().rfind("\\REGISTRY\\MACHINE\\SYSTEM\\", 0), 0u);
    }
    EXPECT_EQ(events.size(), 9u);  // the service's values
    EXPECT_NE(run.Err.find("events: 82 received, 9 shown"), std::string::npos) << run.Err;
}

TEST(RunFormats, TableAndCsvHaveTheirHeaders) {
    const Outcome table = RunQuorvel({"run", "--format", "table", "--op", "ProcessStart"});
    ASSERT_EQ(table.Exit, 0);
    const auto rows = Lines(table.Out);
    ASSERT_EQ(rows.size(), 12u);
    EXPECT_EQ(rows[0].rfind("TIME", 0), 0u);
    EXPECT_NE(rows[1].find("ProcessStart"), std::string::npos);

    const Outcome csv = RunQuorvel({"run", "--format", "csv", "--op", "ProcessExit"});
    ASSERT_EQ(csv.Exit, 0);
    const auto lines = Lines(csv.Out);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0].rfind("source,time,pid,operation,path,display_path,detail,", 0), 0u);
}

TEST(RunUsage, BadArgumentsExitWithTwo) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"run", "--format", "xml"},
        {"run", "--op", "SetValu"},
        {"run", "--buffer", "10"},
        {"run", "--buffer", "lots"},
        {"run", "--tz", "CET"},
        {"run", "--pid", "abc"},
        {"run", "--scenario", "/nonexistent.scn"},
        {"decode"},
    };
    for (const auto& args : bad) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Outcome o = RunQuorvel(args);
        EXPECT_EQ(o.Exit, 2) << o.Err;
        EXPECT_FALSE(o.Err.empty());
    }
    for (const char* command : {"run", "decode"}) {
        const Outcome help = RunQuorvel({command, "--help"});
        EXPECT_EQ(help.Exit, 0);
        EXPECT_NE(help.Out.find("--format"), std::string::npos);
    }
}

#endif  // QUORVEL_HAVE_RUN

}  // namespace
}  // namespace quorvel::tools::test
