// The drain: one poll of a 1 MiB user buffer over a queue of records of
// realistic sizes, against copying the same number of bytes from one
// contiguous block.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/BenchKernel.h"
// The driver's own queue node, measured directly.
#include "registrymonitor/RegistryMonitor.h"

namespace quorvel::bench {
namespace {

// Shapes whose records fill one poll buffer, no more.
std::vector<RecordShape> OneBufferOfShapes(size_t* bytes) {
    RecordShapes draw;
    std::vector<RecordShape> shapes;
    size_t total = 0;
    for (;;) {
        const RecordShape shape = draw.Next();
        if (total + shape.Length() > kPollBufferBytes) break;
        total += shape.Length();
        shapes.push_back(shape);
    }
    *bytes = total;
    return shapes;
}

void BM_P2_Drain(benchmark::State& state) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
    size_t bytes = 0;
    const std::vector<RecordShape> shapes = OneBufferOfShapes(&bytes);
    for (auto _ : state) {
        state.PauseTiming();
        for (const RecordShape& shape : shapes) {
            if (!QueueRecordOfShape(shape)) {
                state.SkipWithError("a record was refused");
                break;
            }
        }
        state.ResumeTiming();
        const int64_t delivered = kernel.Poll();
        if (delivered != static_cast<int64_t>(bytes)) {
            state.SkipWithError("the poll did not deliver the whole queue");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["records"] = static_cast<double>(shapes.size());
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_P2_Memcpy(benchmark::State& state) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
    size_t bytes = 0;
    const std::vector<RecordShape> shapes = OneBufferOfShapes(&bytes);
    std::vector<uint8_t> block(bytes);
    uint8_t* buffer = kernel.PollBuffer();
    uint8_t fill = 0;
    for (auto _ : state) {
        // Written afresh each time, as the queue's records are.
        state.PauseTiming();
        std::memset(block.data(), ++fill, block.size());
        state.ResumeTiming();
        std::memcpy(buffer, block.data(), block.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["records"] = static_cast<double>(shapes.size());
    state.counters["bytes"] = static_cast<double>(bytes);
}

// What the drain's two frees per record cost by themselves: the pool's (its
// checks, accounting and poison included) and the host allocator's beneath
// it, for blocks of the same sizes, freed in the drain's order.
void BM_P2_PoolFreesAlone(benchmark::State& state) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
    size_t bytes = 0;
    const std::vector<RecordShape> shapes = OneBufferOfShapes(&bytes);
    std::vector<void*> blocks(2 * shapes.size());
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < shapes.size(); ++i) {
            blocks[2 * i] = ExAllocatePoolWithTag(NonPagedPool, shapes[i].Length(), kRegistryTag);
            blocks[2 * i + 1] =
                ExAllocatePoolWithTag(NonPagedPool, sizeof(RegistryQueueEntry), kRegistryTag);
        }
        state.ResumeTiming();
        for (void* block : blocks) ExFreePoolWithTag(block, kRegistryTag);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void BM_P2_HostFreesAlone(benchmark::State& state) {
    size_t bytes = 0;
    const std::vector<RecordShape> shapes = OneBufferOfShapes(&bytes);
    std::vector<void*> blocks(2 * shapes.size());
    const size_t overhead = sim::PoolBlockOverhead();
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < shapes.size(); ++i) {
            blocks[2 * i] = std::malloc(overhead + shapes[i].Length());
            blocks[2 * i + 1] = std::malloc(overhead + sizeof(RegistryQueueEntry));
        }
        state.ResumeTiming();
        for (void* block : blocks) std::free(block);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_P2_Drain);
BENCHMARK(BM_P2_Memcpy);
BENCHMARK(BM_P2_PoolFreesAlone);
BENCHMARK(BM_P2_HostFreesAlone);

}  // namespace
}  // namespace quorvel::bench
