// Memory: pool bytes held per queued record (its entry, the record, and the
// pool's own overhead per block) against the record's own length, for
// records of realistic sizes.
#include "bench/BenchKernel.h"
// The driver's own queue node, measured directly.
#include "registrymonitor/RegistryMonitor.h"

namespace quorvel::bench {
namespace {

// The same records on the real 32-bit kernel, modelled rather than
// measured: its pool puts an 8-byte header in front of every block and
// hands out 8-byte granules, and the queue entry is two pointers and one.
constexpr uint64_t kI386EntryBytes = 12;
uint64_t I386PoolBlock(uint64_t bytes) { return (bytes + 8 + 7) / 8 * 8; }

void BM_P5_Memory(benchmark::State& state) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
    const size_t count = QuickRun() ? 256 : 16384;
    double held = 0;
    double own = 0;
    double i386 = 0;
    for (auto _ : state) {
        const sim::PoolUsage before = sim::PoolUsageForTag(kRegistryTag);
        RecordShapes draw;
        uint64_t recordBytes = 0;
        uint64_t modelled = 0;
        for (size_t i = 0; i < count; ++i) {
            const RecordShape shape = draw.Next();
            if (!QueueRecordOfShape(shape)) {
                state.SkipWithError("a record was refused");
                return;
            }
            recordBytes += shape.Length();
            modelled += I386PoolBlock(shape.Length()) + I386PoolBlock(kI386EntryBytes);
        }
        i386 = static_cast<double>(modelled);
        const sim::PoolUsage after = sim::PoolUsageForTag(kRegistryTag);
        const int64_t blocks = after.Blocks - before.Blocks;
        const int64_t bytes = after.Bytes - before.Bytes;
        held = static_cast<double>(bytes + blocks * static_cast<int64_t>(sim::PoolBlockOverhead()));
        own = static_cast<double>(recordBytes);
        state.PauseTiming();
        if (kernel.Drain() != count) state.SkipWithError("the queue lost records");
        state.ResumeTiming();
    }
    state.counters["held_bytes_per_record"] = held / static_cast<double>(count);
    state.counters["record_bytes_per_record"] = own / static_cast<double>(count);
    state.counters["held_per_record_byte"] = own > 0 ? held / own : 0;
    state.counters["pool_overhead_per_block"] = static_cast<double>(sim::PoolBlockOverhead());
    state.counters["entry_bytes"] = static_cast<double>(sizeof(RegistryQueueEntry));
    state.counters["i386_model_per_record_byte"] = own > 0 ? i386 / own : 0;
}

BENCHMARK(BM_P5_Memory)->Iterations(1)->Repetitions(1);

}  // namespace
}  // namespace quorvel::bench
