// A streamed replay is read again for the player's set-up and for the play:
// the run must show what the run of the same log held in memory shows.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "replay/ReplayTestSupport.h"
#include "tools/player/Player.h"
#include "tools/replay/Readers.h"

namespace quorvel::player {
namespace {

class Lines : public PlayerObserver {
public:
    void OnEvent(const client::Event& event) override {
        lines.push_back(event.Time + " " + std::to_string(event.ProcessId) + " " + event.Operation +
                        " " + event.Path + " " + event.Detail);
    }
    void OnProblem(const std::string& origin, const std::string& text) override {
        lines.push_back("problem " + origin + " " + text);
    }
    std::vector<std::string> lines;
};

std::vector<std::string> PlayAll(const workload::Workload& w, PlayReport* report) {
    Lines lines;
    std::string error;
    EXPECT_TRUE(Play(w, PlayerOptions{}, lines, report, &error)) << error;
    return lines.lines;
}

TEST(StreamedReplay, PlaysAsTheLogHeldInMemoryPlays) {
    for (const char* file : {"sysmon-json/psh_control_panel_execution_2020-10-2201312134.json",
                             "sysmon-evtx/rundll32_cmd_schtask.evtx"}) {
        QV_REQUIRE_FIXTURE(path, file);
        if (path.ends_with(".evtx") && !replay::EvtxSupported()) continue;
        SCOPED_TRACE(file);
        replay::ReplayOptions streamed;
        streamed.StreamAboveBytes = 0;
        const workload::Workload whole = replay::test::MustLoad(path);
        const workload::Workload stream = replay::test::MustLoad(path, streamed);
        ASSERT_TRUE(stream.Stream);

        PlayReport a, b;
        const std::vector<std::string> held = PlayAll(whole, &a);
        EXPECT_EQ(PlayAll(stream, &b), held);
        EXPECT_GT(held.size(), 10u);
        EXPECT_EQ(b.Steps, a.Steps);
        EXPECT_EQ(b.RegistryReceived, a.RegistryReceived);
        EXPECT_EQ(b.ProcessReceived, a.ProcessReceived);
        EXPECT_EQ(b.StartTime, a.StartTime);
        EXPECT_EQ(b.EndTime, a.EndTime);
    }
}

// A log that changes once it was read: the run plays what was read (the
// steps were kept in the spill), not 0 events of a cut run reported as a
// success; a stream that cannot be read again would fail the run
// (PlayReport::StreamError, exit 1).
TEST(StreamedReplay, ALogThatChangesAfterItWasReadPlaysWhatWasRead) {
    QV_REQUIRE_FIXTURE(path, "sysmon-json/psh_control_panel_execution_2020-10-2201312134.json");
    std::string text;
    std::string error;
    ASSERT_TRUE(replay::ReadWholeFile(path, &text, &error)) << error;
    const replay::test::TempLog log("changing.json", text);
    replay::ReplayOptions streamed;
    streamed.StreamAboveBytes = 0;
    const workload::Workload stream = replay::test::MustLoad(log.Path(), streamed);
    ASSERT_TRUE(stream.Stream);
    PlayReport before;
    const std::vector<std::string> played = PlayAll(stream, &before);
    std::ofstream(log.Path(), std::ios::trunc) << "";
    PlayReport after;
    EXPECT_EQ(PlayAll(stream, &after), played);
    EXPECT_TRUE(after.StreamError.empty()) << after.StreamError;
    EXPECT_GT(after.RegistryReceived, 0u);
}

}  // namespace
}  // namespace quorvel::player
