// A streamed replay is read again for the player's set-up and for the play:
// the run must show what the run of the same log held in memory shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay/ReplayTestSupport.h"
#include "tools/player/Player.h"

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

}  // namespace
}  // namespace quorvel::player
