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
    // An idle hour keeps one poll before each purge-timer expiry, no more.
    EXPECT_LT(b.Poll.RegistryPolls, a.Poll.RegistryPolls / 5);
}

}  // namespace
}  // namespace quorvel::player
