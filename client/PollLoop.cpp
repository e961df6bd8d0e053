#include "client/PollLoop.h"

#include <vector>

#include "client/ProcessStream.h"
#include "client/RegistryStream.h"

namespace quorvel::client {

WaitResult PollLoop::ProcessTurn(uint32_t timeoutMs) {
    const WaitResult wait = backend_.WaitProcessEvent(timeoutMs);
    if (wait == WaitResult::Signalled) ++stats_.EventWakes;
    if (wait == WaitResult::TimedOut) ++stats_.EventTimeouts;
    // Polled whatever the wait says: a pulse that came while nobody waited
    // is gone, and the timeout is what picks its records up.
    DrainProcess();
    return wait;
}

namespace {

// What sets one device's polls apart from the other's: its counters, the
// walker of its bytes and the listener routine its records go to.
template <typename Record>
struct DeviceStream {
    Device Which;
    uint64_t& Polls;
    uint64_t& Bytes;
    uint64_t& Records;
    uint64_t& Failures;
    bool (*Walk)(std::span<const uint8_t>, std::vector<Record>*, StreamError*);
    void (PollListener::*Deliver)(const Record&);
    uint32_t Ceiling;             // largest buffer to grow to; 0: the buffer never grows
    bool* Stalled;                // the current stall was reported
    bool StuckAtCeiling = false;  // set by the poll that met a record it can never take
};

// A buffer too short for the oldest record: doubled, up to the ceiling, and
// true to poll again at once; false, reported once, where it cannot grow.
template <typename Record>
bool GrowBuffer(Backend& backend, PollListener& listener, PollStats& stats,
                DeviceStream<Record>& device) {
    const uint32_t size = backend.BufferSize(device.Which);
    if (device.Ceiling != 0 && size < device.Ceiling) {
        const uint32_t grown = size > device.Ceiling / 2 ? device.Ceiling : size * 2;
        if (backend.ResizeBuffer(device.Which, grown)) {
            ++stats.RegistryBufferGrowths;
            stats.RegistryBufferGrownTo = grown;
            listener.OnBufferGrown(device.Which, grown);
            return true;
        }
    }
    device.StuckAtCeiling = true;
    if (!*device.Stalled) {
        *device.Stalled = true;
        ++stats.RegistryStalls;
        listener.OnStall(device.Which, size);
    }
    return false;
}

// One poll of the device; false when it failed or delivered nothing.
template <typename Record>
bool PollOnce(Backend& backend, PollListener& listener, PollStats& stats,
              DeviceStream<Record>& device) {
    const PollResult poll = backend.Poll(device.Which);
    ++device.Polls;
    if (!poll.Ok && poll.BufferTooSmall && device.Stalled != nullptr) {
        return GrowBuffer(backend, listener, stats, device);
    }
    if (!poll.Ok) {
        ++device.Failures;
        listener.OnPollFailure(device.Which, poll.Status, backend.DescribeStatus(poll.Status));
        return false;  // a device that fails now would fail again at once
    }
    if (poll.Data.empty()) return false;
    if (device.Stalled != nullptr) *device.Stalled = false;
    device.Bytes += poll.Data.size();
    listener.OnBytes(device.Which, backend.SystemTime(), poll.Status,
                     backend.BufferSize(device.Which), poll.Data);
    std::vector<Record> records;
    StreamError error;
    const bool whole = device.Walk(poll.Data, &records, &error);
    for (const Record& r : records) {
        ++device.Records;
        (listener.*device.Deliver)(r);
    }
    if (!whole) {
        ++stats.StreamErrors;
        listener.OnStreamError(device.Which, error);
    }
    return true;
}

DeviceStream<ProcessRecord> ProcessDevice(PollStats& stats) {
    return {Device::Process,
            stats.ProcessPolls,
            stats.ProcessBytes,
            stats.ProcessRecords,
            stats.ProcessFailures,
            WalkProcessStream,
            &PollListener::OnProcessRecord,
            0,
            nullptr};
}

DeviceStream<RegistryRecord> RegistryDevice(PollStats& stats, uint32_t ceiling, bool* stalled) {
    return {Device::Registry,
            stats.RegistryPolls,
            stats.RegistryBytes,
            stats.RegistryRecords,
            stats.RegistryFailures,
            WalkRegistryStream,
            &PollListener::OnRegistryRecord,
            ceiling,
            stalled};
}

}  // namespace

std::string StallText(uint32_t size) {
    return "registry stream stalled: its oldest record is longer than the largest poll buffer (" +
           std::to_string(size) + " bytes); nothing behind it can be received until the driver " +
           "purges its queue, for which the client falls silent " +
           std::to_string(kStallSilenceMs / 1000) + " s";
}

std::string StallSummaryText(const PollStats& stats, uint32_t ceiling) {
    if (stats.RegistryStalls == 0 && stats.RegistryStallSilences == 0) return {};
    std::string text = StallText(ceiling) + " (" + std::to_string(stats.RegistryStalls) +
                       (stats.RegistryStalls == 1 ? " stall" : " stalls");
    if (stats.RegistryStallSilences != 0) {
        text += "; the client fell silent " + std::to_string(stats.RegistryStallSilences) +
                (stats.RegistryStallSilences == 1 ? " time" : " times") + " for " +
                std::to_string(kStallSilenceMs / 1000) +
                " s so that the driver purged its queue: at least " +
                std::to_string(stats.RegistryStallSilences) +
                (stats.RegistryStallSilences == 1 ? " record" : " records") + " lost that way";
    }
    return text + ")";
}

void PollLoop::DrainProcess() {
    DeviceStream<ProcessRecord> device = ProcessDevice(stats_);
    while (PollOnce(backend_, listener_, stats_, device)) {
    }
}

void PollLoop::RegistryTurn() {
    if (silentUntilMs_ != 0) {
        if (backend_.NowMs() < silentUntilMs_) {
            listener_.OnRegistryTurn(backend_.SystemTime());
            return;
        }
        silentUntilMs_ = 0;
    }
    DeviceStream<RegistryRecord> device = RegistryDevice(stats_, ceiling_, &stalled_);
    for (int polls = 0; polls < kMaxRegistryPollsPerTurn; ++polls) {
        if (!PollOnce(backend_, listener_, stats_, device)) break;
    }
    if (device.StuckAtCeiling && stallSilenceMs_ != 0) {
        // Every poll keeps the driver's gate open and its purge away: only
        // silence lets the driver clear the record, and with it the queue.
        ++stats_.RegistryStallSilences;
        silentUntilMs_ = backend_.NowMs() + stallSilenceMs_;
        listener_.OnStallSilence(stallSilenceMs_);
    }
    listener_.OnRegistryTurn(backend_.SystemTime());
}

void PollLoop::Run(const std::atomic<bool>& stop, uint32_t periodMs, uint64_t untilMs) {
    RegistryTurn();
    uint64_t next = backend_.NowMs() + periodMs;
    while (!stop.load() && backend_.NowMs() < untilMs) {
        const uint64_t now = backend_.NowMs();
        ProcessTurn(next > now ? static_cast<uint32_t>(next - now) : 0);
        const uint64_t after = backend_.NowMs();
        if (after >= next) {
            RegistryTurn();
            next += periodMs;
            // After a stall, keep the period instead of catching up in a burst.
            if (next <= after) next = after + periodMs;
        }
    }
    DrainProcess();
    RegistryTurn();
}

}  // namespace quorvel::client
