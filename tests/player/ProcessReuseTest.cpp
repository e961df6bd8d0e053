// A process id that starts again while the player believes it running: the
// earlier process has ended unlogged, so it is ended just before the new
// start, as its own exit would be, and counted as an inferred exit. Starts
// the kernel cannot make are left out with their reason.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "tools/player/Player.h"

namespace quorvel::player {
namespace {

using workload::Step;
using workload::StepKind;

constexpr int64_t kStart = 132'500'000'000'000'000;
constexpr const char16_t* kCmd = u"\\Device\\HarddiskVolume2\\Windows\\System32\\cmd.exe";
constexpr const char16_t* kNotepad = u"\\Device\\HarddiskVolume2\\Windows\\notepad.exe";

Step Start(double at, uint32_t pid, const char16_t* image) {
    Step step;
    step.Kind = StepKind::ProcessStart;
    step.Time = kStart + static_cast<int64_t>(at * sim::kTicksPerSecond);
    step.ProcessId = pid;
    step.ParentId = 900;
    step.ImagePath = image;
    step.Origin = "log:" + std::to_string(at);
    return step;
}

Step Exit(double at, uint32_t pid) {
    Step step = Start(at, pid, u"");
    step.Kind = StepKind::ProcessExit;
    step.ParentId = 0;
    return step;
}

class Recorder : public PlayerObserver {
public:
    void OnEvent(const client::Event& event) override {
        if (event.Operation == "ProcessStart" || event.Operation == "ProcessExit") {
            events.push_back(event.Operation + " " + std::to_string(event.ProcessId));
        }
    }
    void OnProblem(const std::string& origin, const std::string& text) override {
        problems.push_back(origin + ": " + text);
    }
    std::vector<std::string> events;
    std::vector<std::string> problems;
};

struct ReuseCase {
    const char* Name;
    std::vector<Step> Steps;
    bool AlreadyRunning;  // 1000 runs before the drivers load
    std::vector<std::string> Events;
    uint64_t InferredExits;
    std::string Problem;  // what the one warning says, if any
};

void PrintTo(const ReuseCase& c, std::ostream* out) { *out << c.Name; }

class ProcessReuse : public testing::TestWithParam<ReuseCase> {};

TEST_P(ProcessReuse, EveryStartIsKeptAndEveryImpliedExitMade) {
    const ReuseCase& c = GetParam();
    workload::Workload w;
    w.StartTime = kStart;
    w.Running.push_back({900, 4, u"\\Device\\HarddiskVolume2\\Windows\\explorer.exe"});
    if (c.AlreadyRunning) w.Running.push_back({1000, 900, kCmd});
    w.Steps = c.Steps;

    PlayerOptions options;
    Recorder recorder;
    PlayReport report;
    std::string error;
    ASSERT_TRUE(Play(w, options, recorder, &report, &error)) << error;

    EXPECT_EQ(recorder.events, c.Events);
    EXPECT_EQ(report.InferredExits, c.InferredExits);
    EXPECT_EQ(report.ProcessExpected, c.Events.size());
    EXPECT_EQ(report.ProcessReceived, c.Events.size());
    if (c.Problem.empty()) {
        EXPECT_TRUE(recorder.problems.empty()) << recorder.problems.front();
    } else {
        ASSERT_EQ(recorder.problems.size(), 1u);
        EXPECT_NE(recorder.problems[0].find(c.Problem), std::string::npos) << recorder.problems[0];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessReuse,
    testing::Values(
        ReuseCase{"StartAgainWithoutExit",
                  {Start(1, 1000, kCmd), Start(5, 1000, kNotepad)},
                  false,
                  {"ProcessStart 1000", "ProcessExit 1000", "ProcessStart 1000"},
                  1,
                  ""},
        ReuseCase{"StartExitStart",
                  {Start(1, 1000, kCmd), Exit(3, 1000), Start(5, 1000, kNotepad)},
                  false,
                  {"ProcessStart 1000", "ProcessExit 1000", "ProcessStart 1000"},
                  0,
                  ""},
        ReuseCase{"ThreeStartsOneExit",
                  {Start(1, 1000, kCmd), Start(2, 1000, kNotepad), Exit(3, 1000),
                   Start(4, 1000, kCmd), Start(5, 1000, kNotepad)},
                  false,
                  {"ProcessStart 1000", "ProcessExit 1000", "ProcessStart 1000", "ProcessExit 1000",
                   "ProcessStart 1000", "ProcessExit 1000", "ProcessStart 1000"},
                  2,
                  ""},
        ReuseCase{"RunningBeforeTheCapture",
                  {Start(2, 1000, kNotepad)},
                  true,
                  {"ProcessExit 1000", "ProcessStart 1000"},
                  1,
                  ""},
        ReuseCase{"IdNotAMultipleOfFour",
                  {Start(1, 1002, kCmd)},
                  false,
                  {},
                  0,
                  "log:1.000000: the start of process 1002 is left out: its id is not a "
                  "multiple of 4"},
        ReuseCase{"SystemsId", {Start(1, 4, kCmd)}, false, {}, 0, "4 is System's id"},
        ReuseCase{"IdleProcessId", {Start(1, 0, kCmd)}, false, {}, 0, "idle process"},
        ReuseCase{"SecondExit",
                  {Start(1, 1000, kCmd), Exit(2, 1000), Exit(3, 1000)},
                  false,
                  {"ProcessStart 1000", "ProcessExit 1000"},
                  0,
                  "the exit of process 1000 is left out: no process of that id runs"}),
    [](const testing::TestParamInfo<ReuseCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace quorvel::player
