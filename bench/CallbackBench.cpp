// Callback overhead: one RegistryCallback per notification class, against the
// work every notification must do whatever its class (take and free the
// 65534-byte key-name block, read the clock twice).
#include <cstring>
#include <vector>

#include "bench/BenchKernel.h"

namespace quorvel::bench {
namespace {

// Records are drained this often, with the timer paused, so that the queue
// stays small and the callbacks see what they see on a polled machine.
constexpr int64_t kDrainEvery = 1024;

void BM_P1_Reference(benchmark::State& state) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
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

// The structured-exception guard every notification enters, alone: the
// part of the pre-open that is neither the mandatory work nor the dispatch.
void BM_P1_GuardAlone(benchmark::State& state) {
    for (auto _ : state) {
        volatile int entered = 0;
        GUARD_TRY(Guard)
        entered = 1;
        GUARD_EXCEPT(Guard, Code)
        entered = static_cast<int>(Code);
        GUARD_END(Guard)
        benchmark::DoNotOptimize(entered);
    }
    state.SetItemsProcessed(state.iterations());
}

// The pool's verifier fill, alone: the 0xA5 it writes over the first 4 KiB
// of a new block and the 0xDD over the first 4 KiB of a freed one, which
// both sides of the comparison pay once per call.
void BM_P1_FillAlone(benchmark::State& state) {
    std::vector<unsigned char> block(REGISTRY_KEY_NAME_BUFFER_BYTES);
    for (auto _ : state) {
        std::memset(block.data(), 0xA5, 4096);
        benchmark::ClobberMemory();
        std::memset(block.data(), 0xDD, 4096);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

// Calls the callback with one crafted notification per iteration; a class
// that makes records must make exactly one each time.
template <typename Notify>
void RunCallbacks(benchmark::State& state, RegistryBench& kernel, LONG notifyClass,
                  bool makesRecord, Notify parameters) {
    uint64_t records = 0;
    int64_t sinceDrain = 0;
    for (auto _ : state) {
        RegistryCallback(nullptr, reinterpret_cast<PVOID>(static_cast<LONG_PTR>(notifyClass)),
                         parameters);
        if (++sinceDrain == kDrainEvery) {
            state.PauseTiming();
            records += kernel.Drain();
            sinceDrain = 0;
            state.ResumeTiming();
        }
    }
    records += kernel.Drain();
    const uint64_t expected = makesRecord ? state.iterations() : 0;
    if (records != expected) {
        state.SkipWithError("the callback did not make one record per notification");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_P1_PreOpen(benchmark::State& state) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
    std::u16string name = KeyPathOfLength(80, u"P1");
    UNICODE_STRING completeName = Counted(name);
    REG_PRE_OPEN_KEY_INFORMATION info{};
    info.CompleteName = &completeName;
    RunCallbacks(state, kernel, RegNtPreOpenKey, false, &info);
}

// The same pre-open, delivered by the configuration manager's callback chain
// (the verifier's per-call checks included), as a registry operation calls it.
void BM_P1_PreOpenDelivered(benchmark::State& state) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
    std::u16string name = KeyPathOfLength(80, u"P1");
    UNICODE_STRING completeName = Counted(name);
    REG_PRE_OPEN_KEY_INFORMATION info{};
    info.CompleteName = &completeName;
    for (auto _ : state) {
        sim::reg::DeliverNotification(RegNtPreOpenKey, &info);
    }
    if (kernel.Drain() != 0) state.SkipWithError("a pre-open made a record");
    state.SetItemsProcessed(state.iterations());
}

void BM_P1_SetValue(benchmark::State& state) {
    RegistryBench kernel(state, {KeyPathOfLength(80, u"P1")});
    if (!kernel.Ok()) return;
    std::u16string valueName = u"Setting";
    UNICODE_STRING value = Counted(valueName);
    ULONG data = 0x12345678;
    REG_SET_VALUE_KEY_INFORMATION info{};
    info.Object = kernel.KeyObject(0);
    info.ValueName = &value;
    info.Type = REG_DWORD;
    info.Data = &data;
    info.DataSize = sizeof data;
    RunCallbacks(state, kernel, RegNtPreSetValueKey, true, &info);
}

void BM_P1_QueryValue(benchmark::State& state) {
    RegistryBench kernel(state, {KeyPathOfLength(80, u"P1")});
    if (!kernel.Ok()) return;
    std::u16string valueName = u"Setting";
    UNICODE_STRING value = Counted(valueName);
    REG_QUERY_VALUE_KEY_INFORMATION info{};
    info.Object = kernel.KeyObject(0);
    info.ValueName = &value;
    info.KeyValueInformationClass = KeyValuePartialInformation;
    RunCallbacks(state, kernel, RegNtPreQueryValueKey, true, &info);
}

// Post-open with an absolute complete name: the name is taken as it stands.
void BM_P1_PostOpen(benchmark::State& state) {
    const std::u16string path = KeyPathOfLength(80, u"P1");
    RegistryBench kernel(state, {path});
    if (!kernel.Ok()) return;
    std::u16string name = path;
    UNICODE_STRING completeName = Counted(name);
    PVOID keyObject = kernel.KeyObject(0);
    REG_POST_OPEN_KEY_INFORMATION info{};
    info.CompleteName = &completeName;
    info.Object = &keyObject;
    info.Status = STATUS_SUCCESS;
    RunCallbacks(state, kernel, RegNtPostOpenKey, true, &info);
}

// Post-open with a relative complete name: the name comes from the object
// manager's two-pass query of the key object.
void BM_P1_PostOpenRelative(benchmark::State& state) {
    const std::u16string path = KeyPathOfLength(80, u"P1");
    RegistryBench kernel(state, {path});
    if (!kernel.Ok()) return;
    std::u16string name = path.substr(path.rfind(u'\\') + 1);
    UNICODE_STRING completeName = Counted(name);
    PVOID keyObject = kernel.KeyObject(0);
    REG_POST_OPEN_KEY_INFORMATION info{};
    info.CompleteName = &completeName;
    info.Object = &keyObject;
    info.Status = STATUS_SUCCESS;
    RunCallbacks(state, kernel, RegNtPostOpenKey, true, &info);
}

BENCHMARK(BM_P1_Reference);
BENCHMARK(BM_P1_GuardAlone);
BENCHMARK(BM_P1_FillAlone);
BENCHMARK(BM_P1_PreOpen);
BENCHMARK(BM_P1_PreOpenDelivered);
BENCHMARK(BM_P1_SetValue);
BENCHMARK(BM_P1_QueryValue);
BENCHMARK(BM_P1_PostOpen);
BENCHMARK(BM_P1_PostOpenRelative);

}  // namespace
}  // namespace quorvel::bench
