// The client's poll loop, as it runs on Windows: the registry device polled
// every second, well inside its 10-second gate; the process device read by
// waiting on the named event with a timeout and then polling until a poll
// returns 0 bytes. Walks and decodes what comes and hands it on.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "client/Backend.h"
#include "client/Records.h"

namespace quorvel::client {

class PollListener {
public:
    virtual ~PollListener() = default;
    // Every poll that delivered bytes, before its records are handed on.
    virtual void OnBytes(Device device, int64_t systemTime, int32_t status, uint32_t bufferSize,
                         std::span<const uint8_t> bytes) {
        (void)device, (void)systemTime, (void)status, (void)bufferSize, (void)bytes;
    }
    virtual void OnRegistryRecord(const RegistryRecord& record) { (void)record; }
    virtual void OnProcessRecord(const ProcessRecord& record) { (void)record; }
    // A malformed stream: the records before the fault were handed on.
    virtual void OnStreamError(Device device, const StreamError& error) {
        (void)device, (void)error;
    }
    virtual void OnPollFailure(Device device, int32_t status, const std::string& text) {
        (void)device, (void)status, (void)text;
    }
    // The registry buffer was doubled to `size` bytes for a record that did
    // not fit.
    virtual void OnBufferGrown(Device device, uint32_t size) { (void)device, (void)size; }
    // The oldest record does not fit even the largest buffer: the stream
    // stands still until it is purged. Once per stall.
    virtual void OnStall(Device device, uint32_t size) { (void)device, (void)size; }
    // The client stops polling the registry for ms milliseconds so that the
    // driver purges the record it cannot take (and all queued behind it);
    // then it polls again.
    virtual void OnStallSilence(uint32_t ms) { (void)ms; }
    // The end of each registry turn, whether it brought anything or not, at
    // this system time: what waits on the clock (a sort window) may go out.
    virtual void OnRegistryTurn(int64_t systemTime) { (void)systemTime; }
};

struct PollStats {
    uint64_t RegistryPolls = 0;
    uint64_t RegistryBytes = 0;
    uint64_t RegistryRecords = 0;
    uint64_t RegistryFailures = 0;
    uint64_t ProcessPolls = 0;
    uint64_t ProcessBytes = 0;
    uint64_t ProcessRecords = 0;
    uint64_t ProcessFailures = 0;
    uint64_t EventWakes = 0;     // waits ended by the named event
    uint64_t EventTimeouts = 0;  // waits that ran out
    uint64_t StreamErrors = 0;
    uint64_t RegistryBufferGrowths = 0;  // doublings of the registry buffer
    uint32_t RegistryBufferGrownTo = 0;  // its size after the last doubling
    uint64_t RegistryStalls = 0;         // a record too long for the ceiling
    // Silences the client kept for a stall; each cost the record too long
    // and whatever the driver had queued behind it (the driver says not how
    // many: at least one record each).
    uint64_t RegistryStallSilences = 0;
};

// What a stall means, for stderr and the summary.
std::string StallText(uint32_t size);
// The summary's line for the stalls and their silences; empty without any.
std::string StallSummaryText(const PollStats& stats, uint32_t ceiling);

// The registry buffer is doubled up to this size; a record longer than that
// (a value of more than about 64 MiB of data) stalls the stream.
inline constexpr uint32_t kRegistryBufferCeiling = 64u << 20;

// At a stall the client falls silent this long: two periods of the driver's
// purge timer and a second, so that an expiry finds no poll for more than
// the purge's 15 s and clears the queue. While it polls, the gate stays
// open, the purge never runs and the queue grows behind the stuck record.
inline constexpr uint32_t kStallSilenceMs = 2 * 15000 + 1000;

class PollLoop {
public:
    PollLoop(Backend& backend, PollListener& listener,
             uint32_t registryBufferCeiling = kRegistryBufferCeiling)
        : backend_(backend), listener_(listener), ceiling_(registryBufferCeiling) {}

    // Waits on the named event for at most timeoutMs, then drains.
    WaitResult ProcessTurn(uint32_t timeoutMs);
    // Polls the process device until a poll returns 0 bytes or fails.
    void DrainProcess();
    // Polls the registry device until a poll returns 0 bytes or fails, at
    // most kMaxRegistryPollsPerTurn times: what arrived since the last turn
    // comes out in one turn however much it is, not one buffer a period.
    void RegistryTurn();
    static constexpr int kMaxRegistryPollsPerTurn = 1024;

    // Runs until stop is set or the back end's clock reaches untilMs: a
    // registry poll at once and then every periodMs, process turns in
    // between; at the end one more of each, so that nothing delivered before
    // the stop is left behind.
    void Run(const std::atomic<bool>& stop, uint32_t periodMs = 1000,
             uint64_t untilMs = UINT64_MAX);

    const PollStats& Stats() const { return stats_; }
    // Whether the registry turns are silent for a stall now.
    bool Silent() const { return silentUntilMs_ != 0; }
    // 0: no silence at a stall (the polls go on; for tests that show why).
    void SetStallSilenceMs(uint32_t ms) { stallSilenceMs_ = ms; }

private:
    Backend& backend_;
    PollListener& listener_;
    const uint32_t ceiling_;
    uint32_t stallSilenceMs_ = kStallSilenceMs;
    uint64_t silentUntilMs_ = 0;  // 0: not silent
    bool stalled_ = false;        // the current stall was reported
    PollStats stats_;
};

}  // namespace quorvel::client
