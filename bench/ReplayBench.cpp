// Replay: events per wall second when `quorvel run --replay` plays the
// largest fixture, against parsing the same file alone. Each side counts the
// workload's steps, so the ratio is the share of the run that parsing takes.
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/BenchKernel.h"
#include "tools/player/Player.h"
#include "tools/replay/Replay.h"

namespace quorvel::bench {
namespace {

constexpr const char* kLargestFixture =
    "sysmon-json/psh_control_panel_execution_2020-10-2201312134.json";
constexpr const char* kSmallestFixture =
    "sysmon-json/cmd_userinitmprlogonscript_batch_2020-10-1922471810.json";

// $QUORVEL_FIXTURES, else shared/fixtures beside the source tree.
std::string FixturePath() {
    std::filesystem::path dir;
    if (const char* fixtures = std::getenv("QUORVEL_FIXTURES"); fixtures && *fixtures) {
        dir = fixtures;
    } else {
        const char* source = std::getenv("QUORVEL_SOURCE_DIR");
        dir = std::filesystem::path(source && *source ? source : QUORVEL_BENCH_SOURCE_DIR) / ".." /
              "shared" / "fixtures";
    }
    // The smoke run takes the smallest log; the figure is the largest's.
    const std::filesystem::path file = dir / (QuickRun() ? kSmallestFixture : kLargestFixture);
    return std::filesystem::exists(file) ? file.string() : std::string();
}

// Without the fixtures (a checkout without shared/ beside it) there is
// nothing to measure; the run says so instead of failing.
void NoFixture(benchmark::State& state) {
    for (auto _ : state) {
    }
    state.SetLabel("skipped: fixture not found (set QUORVEL_FIXTURES)");
}

bool Load(const std::string& path, workload::Workload* w, std::string* error) {
    replay::ReplayOptions options;
    return replay::LoadReplay(path, options, w, error);
}

class CountingObserver : public player::PlayerObserver {
public:
    void OnEvent(const client::Event&) override { ++events; }
    uint64_t events = 0;
};

// Parsing alone: the log read and turned into a workload.
void BM_Replay_Parse(benchmark::State& state) {
    const std::string path = FixturePath();
    if (path.empty()) return NoFixture(state);
    size_t steps = 0;
    for (auto _ : state) {
        workload::Workload w;
        std::string error;
        if (!Load(path, &w, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        steps = w.Steps.size();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps));
    state.counters["steps"] = static_cast<double>(steps);
}

// The parse and the play in this process, without output: where the
// player's share of the run shows.
void BM_Replay_Play(benchmark::State& state) {
    const std::string path = FixturePath();
    if (path.empty()) return NoFixture(state);
    size_t steps = 0;
    uint64_t events = 0;
    for (auto _ : state) {
        workload::Workload w;
        std::string error;
        if (!Load(path, &w, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        steps = w.Steps.size();
        player::PlayerOptions options;
        player::PlayReport report;
        CountingObserver observer;
        if (!player::Play(w, options, observer, &report, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        events = observer.events;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(steps));
    state.counters["steps"] = static_cast<double>(steps);
    state.counters["events"] = static_cast<double>(events);
}

// The command itself, its JSON lines thrown away.
void BM_Replay_Command(benchmark::State& state) {
    const std::string path = FixturePath();
    if (path.empty()) return NoFixture(state);
    workload::Workload w;
    std::string error;
    if (!Load(path, &w, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const std::string command = std::string("'") + QUORVEL_BENCH_QUORVEL + "' run --replay '" +
                                path + "' --format jsonl >/dev/null 2>&1";
    for (auto _ : state) {
        const int status = std::system(command.c_str());
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("quorvel run --replay failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w.Steps.size()));
    state.counters["steps"] = static_cast<double>(w.Steps.size());
}

BENCHMARK(BM_Replay_Parse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Replay_Play)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Replay_Command)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel::bench
