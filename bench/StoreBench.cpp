// Store: events inserted per second of wall time by the --db store (the
// event's fields bound and inserted, in batches, the database created,
// indexed and closed), against the replay it must keep up with (BM_Replay_
// Play, events per second). The events are the built-in workload's, played
// once untimed and written over and over, as a long capture writes them.
#include <sys/wait.h>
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

#ifdef QUORVEL_BENCH_QUORVEL
// A database of 73,800 events (the workload's 82, 900 times; 16 in the
// smoke run), made once and removed when the benchmarks end.
struct ReportDatabaseFile {
    ReportDatabaseFile() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
        Dir = mkdtemp(pattern.data());
        const std::string db = (Dir / "report.db").string();
        std::string error;
        auto store = store::EventStore::Create(db, {}, &error);
        if (!store) return;
        const size_t rounds = QuickRun() ? 16 : 900;
        for (size_t r = 0; r < rounds; ++r) {
            for (const client::Event& e : WorkloadEvents()) store->Write(e);
        }
        if (store->Close()) Path = db;
    }
    ~ReportDatabaseFile() { std::filesystem::remove_all(Dir); }
    std::filesystem::path Dir;
    std::string Path;
};

const std::string& ReportDatabase() {
    static const ReportDatabaseFile file;
    return file.Path;
}

void RunEach(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        const int status = std::system(command.c_str());
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError(command.c_str());
            break;
        }
    }
}

// quorvel report --db of that database, the page thrown away...
void BM_Report_Db(benchmark::State& state) {
    const std::string& db = ReportDatabase();
    if (db.empty()) return state.SkipWithError("cannot make the database");
    RunEach(state, std::string("'") + QUORVEL_BENCH_QUORVEL + "' report --db '" + db +
                       "' -o /dev/null >/dev/null 2>&1");
}

// ...against a plain select * of its rows by Debian's sqlite3.
void BM_Report_SelectAll(benchmark::State& state) {
    const std::string& db = ReportDatabase();
    if (db.empty()) return state.SkipWithError("cannot make the database");
    RunEach(state, "sqlite3 '" + db + "' 'select * from events' >/dev/null 2>&1");
}

BENCHMARK(BM_Report_Db)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Report_SelectAll)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
}  // namespace quorvel::bench
