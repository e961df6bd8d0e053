// What the benchmarks share: a fresh user-mode kernel with the registry
// monitor loaded and a client handle on its device, keys whose names have an
// exact length, crafted notifications, and records of realistic sizes.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/registry/registry.h"
#include "platform/sim/sim.h"
#include "registrymonitor/RegistryMonitorPublic.h"

namespace quorvel::bench {

inline constexpr ULONG kRegistryTag = REGISTRY_MONITOR_POOL_TAG;
// The client's poll buffer, as `quorvel run` sets it up.
inline constexpr ULONG kPollBufferBytes = 1u << 20;

// The benchmarks run with the pool's fill off (sim::SetPoolFill), set before
// main; PoolFilledFor turns it on for one benchmark's run.
class PoolFilledFor {
public:
    PoolFilledFor() { sim::SetPoolFill(true); }
    ~PoolFilledFor() { sim::SetPoolFill(false); }
    PoolFilledFor(const PoolFilledFor&) = delete;
    PoolFilledFor& operator=(const PoolFilledFor&) = delete;
};

// Smaller workloads for the smoke run that keeps the benchmarks from rotting
// (QUORVEL_BENCH_QUICK set in the environment).
bool QuickRun();

// An absolute key path of exactly `units` UTF-16 units under
// \REGISTRY\MACHINE\SOFTWARE\Bench, its last component starting with
// `tag`.
std::u16string KeyPathOfLength(size_t units, std::u16string_view tag);

// Creates every missing key on an absolute path; a client handle to the last.
HANDLE CreateKeyPath(std::u16string_view path);

// A fresh kernel, the given keys created, then the registry monitor loaded
// and a client handle open on its link, with a 1 MiB poll buffer in user
// memory. Close drains and unloads; what went wrong is in Error().
class RegistryKernel {
public:
    explicit RegistryKernel(const std::vector<std::u16string>& keyPaths);
    ~RegistryKernel() { Close(); }
    RegistryKernel(const RegistryKernel&) = delete;
    RegistryKernel& operator=(const RegistryKernel&) = delete;

    // Drains, closes the client, unloads the driver (noting anything it left
    // behind) and closes the keys.
    void Close();
    bool Ok() const { return error_.empty(); }
    const std::string& Error() const { return error_; }
    PVOID KeyObject(size_t index) const { return sim::reg::KeyObjectOf(keys_.at(index)); }
    uint8_t* PollBuffer() const { return buffer_; }

    // One poll into the 1 MiB buffer; the bytes delivered, or -1 on failure.
    int64_t Poll();
    // Polls until a poll delivers nothing; the records taken.
    uint64_t Drain();

private:
    std::string error_;
    std::vector<HANDLE> keys_;
    sim::Driver* driver_ = nullptr;
    HANDLE client_ = nullptr;
    uint8_t* buffer_ = nullptr;
};

// The same for one benchmark run: a failure becomes the run's error.
class RegistryBench : public RegistryKernel {
public:
    RegistryBench(benchmark::State& state, const std::vector<std::u16string>& keyPaths)
        : RegistryKernel(keyPaths), state_(state) {
        if (!Ok()) state_.SkipWithError(Error().c_str());
    }
    ~RegistryBench() {
        const bool before = Ok();
        Close();
        if (before && !Ok() && !state_.error_occurred()) state_.SkipWithError(Error().c_str());
    }

private:
    benchmark::State& state_;
};

// Records stored back to back in a poll's bytes.
uint64_t CountRecords(const uint8_t* bytes, size_t length);

// A counted string over text (which must outlive it).
UNICODE_STRING Counted(std::u16string& text);

// The sizes of a realistic record: key names of 40 to 120 units, data of 0
// to 64 bytes, drawn from a fixed sequence.
struct RecordShape {
    size_t NameUnits = 0;
    size_t DataBytes = 0;
    size_t Length() const { return REGISTRY_EVENT_HEADER_SIZE + NameUnits * 2 + 2 + DataBytes; }
};
class RecordShapes {
public:
    explicit RecordShapes(uint64_t seed = 0x9E3779B97F4A7C15ull) : state_(seed) {}
    RecordShape Next();

private:
    uint64_t state_;
};

// Builds one record of that shape with the driver's own BuildRegistryEvent
// (a set value with data, a query value without) and offers it to the queue.
// False when the queue refused it.
bool QueueRecordOfShape(const RecordShape& shape);

}  // namespace quorvel::bench
