// Store: events inserted per second of wall time by the --db store (the
// event's JSON object made, bound and inserted, in batches, the database
// created and closed), against the replay it must keep up with (BM_Replay_
// Play, events per second). The events are the built-in workload's, played
// once untimed and written over and over, as a long capture writes them.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchKernel.h"
#include "tools/player/Player.h"
#include "tools/store/EventStore.h"
#include "tools/workload/Scenario.h"

namespace quorvel::bench {
namespace {

class CollectingObserver : public player::PlayerObserver {
public:
    void OnEvent(const client::Event& event) override { events.push_back(event); }
    std::vector<client::Event> events;
};

const std::vector<client::Event>& WorkloadEvents() {
    static const std::vector<client::Event> events = [] {
        CollectingObserver observer;
        player::PlayReport report;
        std::string error;
        player::Play(workload::DefaultWorkload(), {}, observer, &report, &error);
        return observer.events;
    }();
    return events;
}

void BM_Store_Insert(benchmark::State& state) {
    const std::vector<client::Event>& events = WorkloadEvents();
    if (events.empty()) {
        state.SkipWithError("the built-in workload gave no events");
        return;
    }
    const size_t rounds = QuickRun() ? 2 : 500;
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(pattern.data());
    int64_t written = 0;
    for (auto _ : state) {
        const std::string path = (dir / "bench.db").string();
        std::string error;
        auto store = store::EventStore::Create(path, {}, &error);
        if (!store) {
            state.SkipWithError(error.c_str());
            break;
        }
        for (size_t r = 0; r < rounds; ++r) {
            for (const client::Event& e : events) store->Write(e);
        }
        if (!store->Close()) {
            state.SkipWithError(store->Error().c_str());
            break;
        }
        written += static_cast<int64_t>(rounds * events.size());
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
    state.SetItemsProcessed(written);
    state.counters["events"] = static_cast<double>(rounds * events.size());
}

BENCHMARK(BM_Store_Insert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorvel::bench
