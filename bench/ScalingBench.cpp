// Scaling: registry records admitted per second with 1, 2, 4 and 8 producer
// threads, each setting a value of its own key through the configuration
// manager's callback chain, while one client thread polls in batches; the
// same with the gate closed (no queue); and, in the same run, the ceilings
// they are read against: independent work, and the queue's locked steps
// alone. Every thread is pinned to a processor of its own.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/BenchKernel.h"
// The driver's own routines, measured directly.
#include "registrymonitor/RegistryMonitor.h"

namespace quorvel::bench {
namespace {

constexpr int kMaxProducers = 8;

// The processors this process may run on, in order.
std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// Pins the calling thread to the index-th allowed processor for its
// lifetime, then gives it back the affinity it had: the benchmark's first
// thread goes on to run other benchmarks. The scheduler then cannot stack
// two producers on one processor while another stands idle, which made
// the 8-thread figures vary from run to run.
class PinnedToCpu {
public:
    explicit PinnedToCpu(int index) {
        static const std::vector<int> cpus = AllowedCpus();
        // QUORVEL_BENCH_NO_PIN leaves the threads to the scheduler, to compare.
        static const bool off = std::getenv("QUORVEL_BENCH_NO_PIN") != nullptr;
        if (off || cpus.empty() ||
            pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) != 0)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus[static_cast<size_t>(index) % cpus.size()], &one);
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
    }
    ~PinnedToCpu() {
        if (pinned_) pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
    }
    PinnedToCpu(const PinnedToCpu&) = delete;
    PinnedToCpu& operator=(const PinnedToCpu&) = delete;

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

// One run's kernel and poller, made by Setup before the producers start and
// taken down by Teardown after they have all stopped.
struct ScalingRun {
    std::unique_ptr<RegistryKernel> Kernel;
    std::thread Poller;
    std::atomic<bool> Stop{false};
    std::atomic<uint64_t> Delivered{0};
    std::atomic<uint64_t> Produced{0};
    std::atomic<bool> PollFailed{false};
};
ScalingRun* g_run = nullptr;

// A kernel with a key of its own for every producer.
std::unique_ptr<RegistryKernel> ProducersKernel(std::u16string_view prefix) {
    std::vector<std::u16string> keys;
    for (int i = 0; i < kMaxProducers; ++i) {
        keys.push_back(KeyPathOfLength(80, std::u16string(prefix) + std::u16string(1, u'0' + i)));
    }
    return std::make_unique<RegistryKernel>(keys);
}

void SetupScaling(const benchmark::State&) {
    g_run = new ScalingRun;
    g_run->Kernel = ProducersKernel(u"P4Thread");
    if (!g_run->Kernel->Ok()) return;
    g_run->Poller = std::thread([run = g_run] {
        // The poller on the processor after the last producer's.
        const PinnedToCpu pinned(kMaxProducers);
        while (!run->Stop.load(std::memory_order_relaxed)) {
            const int64_t bytes = run->Kernel->Poll();
            if (bytes < 0) {
                run->PollFailed = true;
                return;
            }
            run->Delivered += CountRecords(run->Kernel->PollBuffer(), static_cast<size_t>(bytes));
            // In batches, as a client polls: a buffer less than half full
            // means the queue is drained; come back when more has gathered.
            if (bytes < static_cast<int64_t>(kPollBufferBytes / 2)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
}

void TeardownScaling(const benchmark::State&) {
    g_run->Stop = true;
    if (g_run->Poller.joinable()) g_run->Poller.join();
    g_run->Delivered += g_run->Kernel->Drain();
    g_run->Kernel->Close();
    // Teardown cannot fail the run; a loss is said loudly instead.
    if (g_run->Delivered != g_run->Produced) {
        std::fprintf(stderr, "BM_P4_Scaling: %llu records made, %llu delivered\n",
                     static_cast<unsigned long long>(g_run->Produced.load()),
                     static_cast<unsigned long long>(g_run->Delivered.load()));
    }
    if (!g_run->Kernel->Ok())
        std::fprintf(stderr, "BM_P4_Scaling: %s\n", g_run->Kernel->Error().c_str());
    delete g_run;
    g_run = nullptr;
}

// Each producer is a thread of a process of its own, setting a value of a
// key of its own; the notifications made.
void Produce(benchmark::State& state, RegistryKernel& kernel) {
    const PinnedToCpu pinned(state.thread_index());
    sim::AttachToProcess process(static_cast<ULONG>(1000 + 4 * state.thread_index()));
    std::u16string valueName = u"Setting";
    UNICODE_STRING value = Counted(valueName);
    ULONG data = 0x12345678;
    REG_SET_VALUE_KEY_INFORMATION info{};
    info.Object = kernel.KeyObject(static_cast<size_t>(state.thread_index()));
    info.ValueName = &value;
    info.Type = REG_DWORD;
    info.Data = &data;
    info.DataSize = sizeof data;
    for (auto _ : state) {
        sim::reg::DeliverNotification(RegNtPreSetValueKey, &info);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
    }
}

void BM_P4_Scaling(benchmark::State& state) {
    ScalingRun& run = *g_run;
    if (!run.Kernel->Ok()) {
        state.SkipWithError(run.Kernel->Error().c_str());
        return;
    }
    Produce(state, *run.Kernel);
    run.Produced += state.iterations();
    if (run.PollFailed) state.SkipWithError("a poll failed");
}

// The same producers with the gate closed: no client has polled for longer
// than the gate allows, so every record is built and then refused; no
// queue, no poller. What limits this scaling is the user-mode kernel and
// the callback's own work, not the queue's lock.
struct GateClosedRun {
    std::unique_ptr<RegistryKernel> Kernel;
};
GateClosedRun* g_closed = nullptr;

void SetupGateClosed(const benchmark::State&) {
    g_closed = new GateClosedRun;
    g_closed->Kernel = ProducersKernel(u"P4Closed");
    if (!g_closed->Kernel->Ok()) return;
    sim::ClockAdvanceSeconds(REGISTRY_ADMIT_MAX_GAP + 5);
    sim::WaitForDpcs();
}

void TeardownGateClosed(const benchmark::State&) {
    // The drain polls, which opens the gate again: only after the producers.
    const uint64_t queued = g_closed->Kernel->Drain();
    g_closed->Kernel->Close();
    if (queued != 0) {
        std::fprintf(stderr, "BM_P4_GateClosed: %llu records passed the closed gate\n",
                     static_cast<unsigned long long>(queued));
    }
    if (!g_closed->Kernel->Ok())
        std::fprintf(stderr, "BM_P4_GateClosed: %s\n", g_closed->Kernel->Error().c_str());
    delete g_closed;
    g_closed = nullptr;
}

void BM_P4_GateClosed(benchmark::State& state) {
    if (!g_closed->Kernel->Ok()) {
        state.SkipWithError(g_closed->Kernel->Error().c_str());
        return;
    }
    Produce(state, *g_closed->Kernel);
}

// What this machine gives independent work: the mandatory work of every
// notification (P1's reference) in each thread, with nothing shared. Its
// ratio of 8 threads to one is the ceiling the records' ratio is read
// against.
void BM_P4_Independent(benchmark::State& state) {
    const PinnedToCpu pinned(state.thread_index());
    for (auto _ : state) {
        PVOID block =
            ExAllocatePoolWithTag(NonPagedPool, REGISTRY_KEY_NAME_BUFFER_BYTES, kRegistryTag);
        LARGE_INTEGER first;
        LARGE_INTEGER second;
        KeQuerySystemTime(&first);
        KeQuerySystemTime(&second);
        benchmark::DoNotOptimize(block);
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(second);
        ExFreePoolWithTag(block, kRegistryTag);
    }
    state.SetItemsProcessed(state.iterations());
}

// The ceiling of the driver's one queue lock: each iteration appends one
// entry at the tail and takes one from the head of a shared list, under one
// spin lock with the driver's own interlocked routines, as a producer and
// the poller do for every record. With nothing else done and few lines
// touched, its rate with 8 threads bounds the records the lock lets through.
struct SharedList {
    LIST_ENTRY Head;
    KSPIN_LOCK Lock = 0;
    SharedList() { InitializeListHead(&Head); }
};
SharedList* g_list = nullptr;

void SetupList(const benchmark::State&) { g_list = new SharedList; }
void TeardownList(const benchmark::State&) {
    delete g_list;
    g_list = nullptr;
}

void BM_P4_QueueStepsAlone(benchmark::State& state) {
    const PinnedToCpu pinned(state.thread_index());
    LIST_ENTRY mine;
    PLIST_ENTRY entry = &mine;
    for (auto _ : state) {
        ExfInterlockedInsertTailList(&g_list->Head, entry, &g_list->Lock);
        entry = ExfInterlockedRemoveHeadList(&g_list->Head, &g_list->Lock);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same lock in the producers' pattern: 8 threads appending, and one
// other thread (pinned where the poller is) taking entries off the head, as
// the poller does, each entry's two steps on two processors. Entries come
// from a ring per producer and are used again once taken off.
struct HandoffItem {
    LIST_ENTRY Link;
    std::atomic<bool> Queued{false};
};
struct HandoffList : SharedList {
    static constexpr size_t kRing = 4096;
    std::vector<std::unique_ptr<HandoffItem[]>> Rings;
    std::thread Remover;
    std::atomic<bool> Stop{false};
};
HandoffList* g_handoff = nullptr;

void SetupHandoff(const benchmark::State&) {
    g_handoff = new HandoffList;
    for (int i = 0; i < kMaxProducers; ++i) {
        g_handoff->Rings.push_back(std::make_unique<HandoffItem[]>(HandoffList::kRing));
    }
    g_handoff->Remover = std::thread([list = g_handoff] {
        const PinnedToCpu pinned(kMaxProducers);
        while (!list->Stop.load(std::memory_order_relaxed)) {
            PLIST_ENTRY link = ExfInterlockedRemoveHeadList(&list->Head, &list->Lock);
            if (link != nullptr) {
                CONTAINING_RECORD(link, HandoffItem, Link)
                    ->Queued.store(false, std::memory_order_release);
            }
        }
    });
}
void TeardownHandoff(const benchmark::State&) {
    g_handoff->Stop = true;
    g_handoff->Remover.join();
    delete g_handoff;
    g_handoff = nullptr;
}

void BM_P4_QueueHandoffAlone(benchmark::State& state) {
    const PinnedToCpu pinned(state.thread_index());
    HandoffItem* ring = g_handoff->Rings[static_cast<size_t>(state.thread_index())].get();
    size_t next = 0;
    for (auto _ : state) {
        HandoffItem& item = ring[next++ % HandoffList::kRing];
        // A whole ring still queued: the remover is behind, wait for it.
        while (item.Queued.load(std::memory_order_acquire)) std::this_thread::yield();
        item.Queued.store(true, std::memory_order_relaxed);
        ExfInterlockedInsertTailList(&g_handoff->Head, &item.Link, &g_handoff->Lock);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_P4_Scaling)
    ->Setup(SetupScaling)
    ->Teardown(TeardownScaling)
    ->ThreadRange(1, kMaxProducers)
    ->UseRealTime();
BENCHMARK(BM_P4_GateClosed)
    ->Setup(SetupGateClosed)
    ->Teardown(TeardownGateClosed)
    ->ThreadRange(1, kMaxProducers)
    ->UseRealTime();
BENCHMARK(BM_P4_Independent)->ThreadRange(1, kMaxProducers)->UseRealTime();
BENCHMARK(BM_P4_QueueStepsAlone)
    ->Setup(SetupList)
    ->Teardown(TeardownList)
    ->ThreadRange(1, kMaxProducers)
    ->UseRealTime();
BENCHMARK(BM_P4_QueueHandoffAlone)
    ->Setup(SetupHandoff)
    ->Teardown(TeardownHandoff)
    ->ThreadRange(1, kMaxProducers)
    ->UseRealTime();

}  // namespace
}  // namespace quorvel::bench
