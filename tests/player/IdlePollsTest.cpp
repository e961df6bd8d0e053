// The polls of idle stretches are skipped only where they could change
// nothing the drivers or the client see: a run with the skip must deliver,
// refuse, purge and warn exactly as the run that polls every virtual second.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/player/Player.h"
#include "tools/workload/Scenario.h"

namespace quorvel::player {
namespace {

// Everything a run shows: each event and debug line with its time, each
// note and problem, the raw polls' device, time and bytes.
class Transcript : public PlayerObserver {
public:
    void OnEvent(const client::Event& event) override {
        lines.push_back("event " + event.Time + " " + std::to_string(event.ProcessId) + " " +
                        event.Operation + " " + event.Path + " " + event.Detail);
    }
    void OnBytes(client::Device device, int64_t time, int32_t status, uint32_t,
                 std::span<const uint8_t> bytes) override {
        lines.push_back("bytes " + std::to_string(static_cast<int>(device)) + " " +
                        std::to_string(time) + " " + std::to_string(status) + " " +
                        std::string(bytes.begin(), bytes.end()));
    }
    void OnDebugLine(const std::string& time, const std::string& line) override {
        lines.push_back("debug " + time + " " + line);
    }
    void OnNote(const std::string& time, const std::string& text) override {
        lines.push_back("note " + time + " " + text);
    }
    void OnProblem(const std::string& origin, const std::string& text) override {
        lines.push_back("problem " + origin + " " + text);
    }
    std::vector<std::string> lines;
};

// Records before, during and after silences, one ending before the purge
// and one after several purges, sparse records an hour apart, and a process
// starting and ending in an idle stretch.
constexpr const char* kScenario = R"(timezone +01:00
start-time 2026-03-01T12:00:00Z
process 900 4 \Device\HarddiskVolume2\Windows\System32\svc.exe
at 1
create 900 HKLM\SOFTWARE\Probe
set 900 HKLM\SOFTWARE\Probe a REG_DWORD 1
at 2
pause
at 3
set 900 HKLM\SOFTWARE\Probe b REG_DWORD 2
at 13
set 900 HKLM\SOFTWARE\Probe c REG_DWORD 3
at 14
resume
at 14.5
set 900 HKLM\SOFTWARE\Probe d REG_DWORD 4
at 20
pause
at 21
set 900 HKLM\SOFTWARE\Probe e REG_DWORD 5
at 80
resume
at 80.2
set 900 HKLM\SOFTWARE\Probe f REG_DWORD 6
at 1900
start 1204 900 \Device\HarddiskVolume2\Windows\System32\cmd.exe
at 1900.4
set 1204 HKLM\SOFTWARE\Probe g REG_DWORD 7
at 3700
exit 1204
at 3714.9
set 900 HKLM\SOFTWARE\Probe h REG_DWORD 8
at 3715
set 900 HKLM\SOFTWARE\Probe i REG_DWORD 9
)";

struct Outcome {
    std::vector<std::string> Lines;
    PlayReport Report;
};

Outcome PlayScenario(bool skip) {
    workload::Workload w;
    std::string error;
    EXPECT_TRUE(workload::ParseScenario(kScenario, "idle", &w, &error)) << error;
    PlayerOptions options;
    options.SkipIdlePolls = skip;
    Transcript transcript;
    Outcome outcome;
    EXPECT_TRUE(Play(w, options, transcript, &outcome.Report, &error)) << error;
    outcome.Lines = std::move(transcript.lines);
    return outcome;
}

TEST(IdlePolls, SkippingThemChangesNothingTheGateOrThePurgeDecide) {
    const Outcome every = PlayScenario(false);
    const Outcome skipped = PlayScenario(true);

    EXPECT_EQ(skipped.Lines, every.Lines);
    const PlayReport& a = every.Report;
    const PlayReport& b = skipped.Report;
    EXPECT_EQ(b.RegistryExpected, a.RegistryExpected);
    EXPECT_EQ(b.RegistryReceived, a.RegistryReceived);
    EXPECT_EQ(b.RegistryRefused, a.RegistryRefused);
    EXPECT_EQ(b.RegistryPurged, a.RegistryPurged);
    EXPECT_EQ(b.PurgeWarnings, a.PurgeWarnings);
    EXPECT_EQ(b.ProcessReceived, a.ProcessReceived);
    EXPECT_EQ(b.Problems, a.Problems);
    EXPECT_EQ(b.EndTime, a.EndTime);

    // The scenario reaches every outcome, so the comparison means something.
    EXPECT_GT(a.RegistryRefused, 0u);
    EXPECT_GT(a.RegistryPurged, 0u);
    EXPECT_GT(a.PurgeWarnings, 1u);
    EXPECT_EQ(a.ProcessReceived, 2u);
    // Every poll made or skipped: one a virtual second while not paused.
    EXPECT_EQ(a.PollsSkipped, 0u);
    EXPECT_EQ(b.Poll.RegistryPolls + b.PollsSkipped, a.Poll.RegistryPolls);
    // An idle stretch is skipped whole: a few polls, not one per expiry.
    EXPECT_GT(b.IdleStretchesSkipped, 0u);
    EXPECT_LT(b.Poll.RegistryPolls, 60u);
}

// One value ten years after the rest of a short log, and a log whose every
// step is a day after the one before: each idle stretch costs a few polls
// and no expiry walk (the steps played are the measure, not a clock).
TEST(IdlePolls, AGapOfYearsCostsWhatAGapOfMinutesCosts) {
    struct Case {
        const char* Name;
        std::string Scenario;
        uint64_t Values;
    };
    std::string daily =
        "timezone +00:00\nstart-time 2026-03-01T12:00:00Z\n"
        "process 900 4 \\Device\\HarddiskVolume2\\svc.exe\n"
        "at 0.1\ncreate 900 HKLM\\SOFTWARE\\Probe\n";
    for (int day = 1; day <= 200; ++day) {
        daily += "at " + std::to_string(day * 86400) +
                 "\nset 900 HKLM\\SOFTWARE\\Probe d REG_DWORD " + std::to_string(day) + "\n";
    }
    const Case cases[] = {
        {"ten years",
         "timezone +00:00\nstart-time 2026-03-01T12:00:00Z\n"
         "process 900 4 \\Device\\HarddiskVolume2\\svc.exe\n"
         "at 0.1\ncreate 900 HKLM\\SOFTWARE\\Probe\n"
         "at 0.2\nset 900 HKLM\\SOFTWARE\\Probe a REG_DWORD 1\n"
         "at 315360000\nset 900 HKLM\\SOFTWARE\\Probe b REG_DWORD 2\n",
         2},
        {"a day apart", daily, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        workload::Workload w;
        std::string error;
        ASSERT_TRUE(workload::ParseScenario(c.Scenario, "gap", &w, &error)) << error;
        Transcript transcript;
        PlayReport report;
        ASSERT_TRUE(Play(w, PlayerOptions{}, transcript, &report, &error)) << error;
        uint64_t values = 0;
        for (const std::string& line : transcript.lines) {
            values += line.rfind("event ", 0) == 0 &&
                      line.find("RegNtPreSetValueKey") != std::string::npos;
        }
        EXPECT_EQ(values, c.Values);
        EXPECT_EQ(report.RegistryReceived, report.RegistryExpected);
        EXPECT_EQ(report.PurgeWarnings, 0u);
        // A handful of polls per step, however long the gaps.
        EXPECT_LT(report.Poll.RegistryPolls, 8 * c.Values + 20);
    }
}

}  // namespace
}  // namespace quorvel::player
