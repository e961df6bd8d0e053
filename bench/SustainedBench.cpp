// Sustained rate without loss, end to end through `quorvel run`'s player:
// both drivers loaded, a workload of so many events per virtual second
// played in many processes (each a thread of its own), the client polling
// the registry device every virtual second and waiting on the process
// monitor's named event. A rate is sustained when every record made reaches
// the client and nothing is refused by the gate or thrown away by a purge.
// Each run also reports the events received per second of wall time, the
// whole play timed (the kernel's start and the drivers' loads included).
#include <chrono>
#include <string>
#include <vector>

#include "bench/BenchKernel.h"
#include "tools/player/Player.h"

namespace quorvel::bench {
namespace {

using workload::Step;
using workload::StepKind;

constexpr int kProcesses = 16;
constexpr uint32_t kFirstPid = 2000;
constexpr int64_t kSecond = sim::kTicksPerSecond;

// Counts only; what the client decodes is not printed.
class CountingObserver : public player::PlayerObserver {
public:
    void OnEvent(const client::Event&) override { ++events; }
    void OnProblem(const std::string& origin, const std::string& text) override {
        if (firstProblem.empty()) firstProblem = origin + ": " + text;
    }
    uint64_t events = 0;
    std::string firstProblem;
};

std::u16string ImageOf(int process) {
    return u"\\Device\\HarddiskVolume2\\Program Files\\Bench\\worker" +
           std::u16string(1, static_cast<char16_t>(u'a' + process)) + u".exe";
}

// `rate` set values per virtual second for `seconds` seconds, spread evenly
// and dealt round the processes, each on a key of its own whose name is 40
// to 120 units long; data of 0 to 64 bytes.
workload::Workload RegistryWorkload(uint64_t rate, int seconds) {
    workload::Workload w;
    w.StartTime = sim::kDefaultSystemTime;
    std::vector<std::u16string> keys;
    for (int p = 0; p < kProcesses; ++p) {
        const uint32_t pid = kFirstPid + 4 * static_cast<uint32_t>(p);
        w.Running.push_back({pid, 4, ImageOf(p)});
        const size_t units = 40 + static_cast<size_t>(p) * 80 / (kProcesses - 1);
        keys.push_back(KeyPathOfLength(units, u"P3" + std::u16string(1, u'a' + p)));
        Step make;
        make.Kind = StepKind::CreateKey;
        make.Path = keys.back();
        make.Origin = "bench";
        w.Before.push_back(make);
    }
    RecordShapes shapes;
    const uint64_t total = rate * static_cast<uint64_t>(seconds);
    w.Steps.reserve(total);
    const int64_t first = w.StartTime + kSecond;
    for (uint64_t i = 0; i < total; ++i) {
        const int p = static_cast<int>(i % kProcesses);
        Step step;
        step.Time = first + static_cast<int64_t>(i * kSecond / rate);
        step.Kind = StepKind::SetValue;
        step.ProcessId = kFirstPid + 4 * static_cast<uint32_t>(p);
        step.Path = keys[p];
        step.ValueName = u"Value";
        step.Type = REG_BINARY;
        step.Data.assign(shapes.Next().DataBytes, 0x5A);
        step.Origin = "bench";
        w.Steps.push_back(std::move(step));
    }
    return w;
}

// `rate` process events per virtual second: starts and exits, alternating,
// of short-lived children of the running processes.
workload::Workload ProcessWorkload(uint64_t rate, int seconds) {
    workload::Workload w;
    w.StartTime = sim::kDefaultSystemTime;
    for (int p = 0; p < kProcesses; ++p) {
        w.Running.push_back({kFirstPid + 4 * static_cast<uint32_t>(p), 4, ImageOf(p)});
    }
    const uint64_t total = rate * static_cast<uint64_t>(seconds) / 2 * 2;
    w.Steps.reserve(total);
    const int64_t first = w.StartTime + kSecond;
    uint32_t child = 100000;
    for (uint64_t i = 0; i < total; i += 2) {
        const int p = static_cast<int>((i / 2) % kProcesses);
        Step start;
        start.Time = first + static_cast<int64_t>(i * kSecond / rate);
        start.Kind = StepKind::ProcessStart;
        start.ParentId = kFirstPid + 4 * static_cast<uint32_t>(p);
        start.ProcessId = child;
        start.ImagePath = u"\\Device\\HarddiskVolume2\\Windows\\System32\\conhost.exe";
        start.Origin = "bench";
        Step exit = start;
        exit.Time = first + static_cast<int64_t>((i + 1) * kSecond / rate);
        exit.Kind = StepKind::ProcessExit;
        exit.ImagePath.clear();
        w.Steps.push_back(std::move(start));
        w.Steps.push_back(std::move(exit));
        child += 4;
    }
    return w;
}

// Two virtual seconds of production, each drained by the client's next
// turn; one at the highest rates, whose wall time is mostly the player's.
int SecondsOfPlay(uint64_t rate, uint64_t highRate) {
    return QuickRun() || rate >= highRate ? 1 : 2;
}

// One run of the player over the workload; the counters say what came of it.
void PlayAndReport(benchmark::State& state, const workload::Workload& w, int seconds,
                   bool registry) {
    player::PlayerOptions options;
    player::PlayReport report;
    CountingObserver observer;
    double wall = 0;
    for (auto _ : state) {
        std::string error;
        const auto begin = std::chrono::steady_clock::now();
        const bool played = player::Play(w, options, observer, &report, &error);
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (!played) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    for (const player::DriverCheck& check : report.Drivers) {
        if (!check.Leftovers.empty()) {
            state.SkipWithError((check.Name + " left " + check.Leftovers.front()).c_str());
            return;
        }
    }
    const double made = registry ? static_cast<double>(report.RegistryExpected)
                                 : static_cast<double>(report.ProcessExpected);
    const double received = registry ? static_cast<double>(report.RegistryReceived)
                                     : static_cast<double>(report.ProcessReceived);
    const bool lossless = report.RegistryRefused == 0 && report.RegistryPurged == 0 &&
                          report.PurgeWarnings == 0 && received == made && made > 0;
    state.counters["rate_per_virtual_s"] = made / seconds;
    state.counters["virtual_seconds"] = seconds;
    state.counters["made"] = made;
    state.counters["received"] = received;
    state.counters["refused"] = static_cast<double>(report.RegistryRefused);
    state.counters["purged"] = static_cast<double>(report.RegistryPurged);
    state.counters["lossless"] = lossless ? 1 : 0;
    // The same run on the wall clock: virtual time stands still while the
    // player works, so the virtual rate holds by construction; this one is
    // what a real-time clock would allow. Counted only when nothing was lost.
    state.counters["wall_s"] = wall;
    state.counters["events_per_wall_s"] = wall > 0 ? received / wall : 0;
    state.counters["lossless_per_wall_s"] = lossless && wall > 0 ? received / wall : 0;
    state.counters["registry_polls"] = static_cast<double>(report.Poll.RegistryPolls);
    if (!observer.firstProblem.empty()) state.SetLabel(observer.firstProblem);
}

void BM_P3_Registry(benchmark::State& state) {
    const auto rate = static_cast<uint64_t>(state.range(0));
    const int seconds = SecondsOfPlay(rate, 1'000'000);
    PlayAndReport(state, RegistryWorkload(rate, seconds), seconds, true);
}

void BM_P3_Process(benchmark::State& state) {
    const auto rate = static_cast<uint64_t>(state.range(0));
    const int seconds = SecondsOfPlay(rate, 100'000);
    PlayAndReport(state, ProcessWorkload(rate, seconds), seconds, false);
}

// The rates tried: from one busy process's 23,000 registry operations a
// second to past the goals. The quick run tries one small rate of each.
void RegistryRates(benchmark::internal::Benchmark* b) {
    if (QuickRun()) {
        b->Arg(2000);
        return;
    }
    for (int64_t rate : {23'000, 250'000, 1'000'000}) b->Arg(rate);
}

void ProcessRates(benchmark::internal::Benchmark* b) {
    if (QuickRun()) {
        b->Arg(200);
        return;
    }
    for (int64_t rate : {10'000, 100'000}) b->Arg(rate);
}

BENCHMARK(BM_P3_Registry)
    ->Apply(RegistryRates)
    ->ArgName("rate")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_P3_Process)
    ->Apply(ProcessRates)
    ->ArgName("rate")
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvel::bench
