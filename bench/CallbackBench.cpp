// Callback overhead: one RegistryCallback per notification class, against the
// work every notification must do whatever its class (take and free the
// 65534-byte key-name block, read the clock twice), timed side by side.
#include <chrono>
#include <cstring>
#include <vector>

#include "bench/BenchKernel.h"
// The driver's own routines, measured directly.
#include "registrymonitor/RegistryMonitor.h"

namespace quorvel::bench {
namespace {

// Calls are timed in blocks of this many, a block of the mandatory work and
// a block of the subject taking turns (the order swapped every time), so
// that whatever the machine does meanwhile falls on both sides alike.
constexpr int kBlock = 256;
// Records are drained after this many blocks, outside the timed blocks, so
// that the queue stays small as on a polled machine.
constexpr int kBlocksPerDrain = 4;

// The work every notification must do whatever its class.
inline void MandatoryWork() {
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, REGISTRY_KEY_NAME_BUFFER_BYTES, kRegistryTag);
    LARGE_INTEGER first;
    LARGE_INTEGER second;
    KeQuerySystemTime(&first);
    KeQuerySystemTime(&second);
    benchmark::DoNotOptimize(block);
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
    ExFreePoolWithTag(block, kRegistryTag);
}

// A callback that does nothing: what a call through the registered pointer
// costs by itself.
__attribute__((noinline)) NTSTATUS NTAPI EmptyCallback(PVOID context, PVOID argument1,
                                                       PVOID argument2) {
    benchmark::DoNotOptimize(context);
    benchmark::DoNotOptimize(argument1);
    benchmark::DoNotOptimize(argument2);
    return STATUS_SUCCESS;
}

// The mandatory work alone, for its absolute time.
void BM_P1_Reference(benchmark::State& state) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
    for (auto _ : state) MandatoryWork();
    state.SetItemsProcessed(state.iterations());
}

// Times `subject` against `reference` (the mandatory work unless told),
// side by side. The counters carry the ratio and both times per call; a
// subject that makes records must make exactly one per call.
template <typename Subject, typename Reference = void (*)()>
void RunPaired(benchmark::State& state, RegistryBench& kernel, bool makesRecord, Subject subject,
               Reference reference_work = MandatoryWork) {
    using Clock = std::chrono::steady_clock;
    Clock::duration reference{};
    Clock::duration measured{};
    uint64_t records = 0;
    int64_t blocks = 0;
    for (auto _ : state) {
        const bool subjectFirst = blocks % 2 == 1;
        for (int side = 0; side < 2; ++side) {
            const bool isSubject = (side == 0) == subjectFirst;
            const Clock::time_point begin = Clock::now();
            if (isSubject) {
                for (int i = 0; i < kBlock; ++i) subject();
            } else {
                for (int i = 0; i < kBlock; ++i) reference_work();
            }
            (isSubject ? measured : reference) += Clock::now() - begin;
        }
        if (++blocks % kBlocksPerDrain == 0) records += kernel.Drain();
    }
    records += kernel.Drain();
    const uint64_t calls = static_cast<uint64_t>(blocks) * kBlock;
    if (records != (makesRecord ? calls : 0)) {
        state.SkipWithError("the subject did not make one record per call");
    }
    const double referenceNs = std::chrono::duration<double, std::nano>(reference).count();
    const double measuredNs = std::chrono::duration<double, std::nano>(measured).count();
    state.counters["ratio"] = referenceNs > 0 ? measuredNs / referenceNs : 0;
    state.counters["subject_ns"] = measuredNs / static_cast<double>(calls);
    state.counters["reference_ns"] = referenceNs / static_cast<double>(calls);
    state.SetItemsProcessed(static_cast<int64_t>(calls));
}

// One RegistryCallback call of the class with the crafted parameters.
template <typename Parameters>
auto Callback(LONG notifyClass, Parameters* parameters) {
    return [notifyClass, parameters] {
        RegistryCallback(nullptr, reinterpret_cast<PVOID>(static_cast<LONG_PTR>(notifyClass)),
                         parameters);
    };
}

// The structured-exception guard every notification enters, alone: the
// part of the pre-open that is neither the mandatory work nor the dispatch.
void BM_P1_GuardAlone(benchmark::State& state) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
    RunPaired(state, kernel, false, [] {
        volatile int entered = 0;
        GUARD_TRY(Guard)
        entered = 1;
        GUARD_EXCEPT(Guard, Code)
        entered = static_cast<int>(Code);
        GUARD_END(Guard)
        benchmark::DoNotOptimize(entered);
    });
}

// The pool's verifier fill, alone: the 0xA5 it writes over the first 4 KiB
// of a new block and the 0xDD over the first 4 KiB of a freed one, which
// both sides of the comparison would pay once per call with the fill on.
void BM_P1_FillAlone(benchmark::State& state) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
    std::vector<unsigned char> block(REGISTRY_KEY_NAME_BUFFER_BYTES);
    RunPaired(state, kernel, false, [&block] {
        std::memset(block.data(), 0xA5, 4096);
        benchmark::ClobberMemory();
        std::memset(block.data(), 0xDD, 4096);
        benchmark::ClobberMemory();
    });
}

// An empty callback, called as the chain calls a registered routine.
void CallEmpty() {
    static NTSTATUS(NTAPI* volatile const callback)(PVOID, PVOID, PVOID) = EmptyCallback;
    callback(nullptr, reinterpret_cast<PVOID>(static_cast<LONG_PTR>(RegNtPreOpenKey)), nullptr);
}

// The pre-open, timed side by side with the mandatory work (or, given, an
// empty callback).
void PreOpenPaired(benchmark::State& state, void (*reference)() = MandatoryWork) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
    std::u16string name = KeyPathOfLength(80, u"P1");
    UNICODE_STRING completeName = Counted(name);
    REG_PRE_OPEN_KEY_INFORMATION info{};
    info.CompleteName = &completeName;
    RunPaired(state, kernel, false, Callback(RegNtPreOpenKey, &info), reference);
}

void BM_P1_PreOpen(benchmark::State& state) { PreOpenPaired(state); }

// The pre-open against an empty callback: what the driver's callback costs
// beyond the call itself.
void BM_P1_PreOpenVsEmpty(benchmark::State& state) { PreOpenPaired(state, CallEmpty); }

// The mandatory work against the same empty callback: how much of the
// pre-open's cost is the key-name block, taken before the class is known.
void BM_P1_MandatoryVsEmpty(benchmark::State& state) {
    RegistryBench kernel(state, {});
    if (!kernel.Ok()) return;
    RunPaired(state, kernel, false, MandatoryWork, CallEmpty);
}

// The same pre-open with the pool's fill on, on both sides.
void BM_P1_PreOpenFilled(benchmark::State& state) {
    const PoolFilledFor filled;
    PreOpenPaired(state);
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
    RunPaired(state, kernel, false,
              [&info] { sim::reg::DeliverNotification(RegNtPreOpenKey, &info); });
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
    RunPaired(state, kernel, true, Callback(RegNtPreSetValueKey, &info));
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
    RunPaired(state, kernel, true, Callback(RegNtPreQueryValueKey, &info));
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
    RunPaired(state, kernel, true, Callback(RegNtPostOpenKey, &info));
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
    RunPaired(state, kernel, true, Callback(RegNtPostOpenKey, &info));
}

BENCHMARK(BM_P1_Reference);
BENCHMARK(BM_P1_GuardAlone);
BENCHMARK(BM_P1_FillAlone);
BENCHMARK(BM_P1_PreOpen);
BENCHMARK(BM_P1_PreOpenVsEmpty);
BENCHMARK(BM_P1_MandatoryVsEmpty);
BENCHMARK(BM_P1_PreOpenFilled);
BENCHMARK(BM_P1_PreOpenDelivered);
BENCHMARK(BM_P1_SetValue);
BENCHMARK(BM_P1_QueryValue);
BENCHMARK(BM_P1_PostOpen);
BENCHMARK(BM_P1_PostOpenRelative);

}  // namespace
}  // namespace quorvel::bench
