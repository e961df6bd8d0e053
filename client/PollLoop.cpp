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

void PollLoop::DrainProcess() {
    for (;;) {
        const PollResult poll = backend_.Poll(Device::Process);
        ++stats_.ProcessPolls;
        if (!poll.Ok) {
            ++stats_.ProcessFailures;
            listener_.OnPollFailure(Device::Process, poll.Status,
                                    backend_.DescribeStatus(poll.Status));
            return;  // a device that fails now would fail again at once
        }
        if (poll.Data.empty()) return;
        stats_.ProcessBytes += poll.Data.size();
        listener_.OnBytes(Device::Process, backend_.SystemTime(), poll.Status,
                          backend_.BufferSize(Device::Process), poll.Data);
        std::vector<ProcessRecord> records;
        StreamError error;
        const bool whole = WalkProcessStream(poll.Data, &records, &error);
        for (const ProcessRecord& r : records) {
            ++stats_.ProcessRecords;
            listener_.OnProcessRecord(r);
        }
        if (!whole) {
            ++stats_.StreamErrors;
            listener_.OnStreamError(Device::Process, error);
        }
    }
}

void PollLoop::RegistryTurn() {
    for (int polls = 0; polls < kMaxRegistryPollsPerTurn; ++polls) {
        if (!RegistryPoll()) return;
    }
}

bool PollLoop::RegistryPoll() {
    const PollResult poll = backend_.Poll(Device::Registry);
    ++stats_.RegistryPolls;
    if (!poll.Ok) {
        ++stats_.RegistryFailures;
        listener_.OnPollFailure(Device::Registry, poll.Status,
                                backend_.DescribeStatus(poll.Status));
        return false;
    }
    if (poll.Data.empty()) return false;
    stats_.RegistryBytes += poll.Data.size();
    listener_.OnBytes(Device::Registry, backend_.SystemTime(), poll.Status,
                      backend_.BufferSize(Device::Registry), poll.Data);
    std::vector<RegistryRecord> records;
    StreamError error;
    const bool whole = WalkRegistryStream(poll.Data, &records, &error);
    for (const RegistryRecord& r : records) {
        ++stats_.RegistryRecords;
        listener_.OnRegistryRecord(r);
    }
    if (!whole) {
        ++stats_.StreamErrors;
        listener_.OnStreamError(Device::Registry, error);
    }
    return true;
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
