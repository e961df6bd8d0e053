// The poll loop over a scripted back end with its own clock: the process
// device is drained until a poll returns 0 bytes, failures end a turn, the
// registry is polled every period, each turn until a poll returns 0 bytes,
// and waits last until the next poll is due.
#include <gtest/gtest.h>

#include <deque>

#include "RecordBytes.h"
#include "client/PollLoop.h"

namespace quorvel::client {
namespace {

class ScriptedBackend : public Backend {
public:
    std::deque<std::vector<uint8_t>> RegistryPolls;  // empty: 0 bytes
    std::deque<std::vector<uint8_t>> ProcessPolls;
    std::deque<int32_t> ProcessFailures;  // statuses of failing polls, taken first
    std::vector<uint64_t> WakeAt;         // event pulses
    std::vector<uint32_t> Timeouts;       // what the loop asked for
    std::vector<uint64_t> RegistryPollTimes;
    uint32_t RegistrySize = 1u << 20;  // the registry poll buffer
    bool ResizeFails = false;
    std::vector<uint32_t> Resized;  // sizes asked for
    uint64_t Now = 0;
    uint64_t StopAt = UINT64_MAX;
    std::atomic<bool>* Stop = nullptr;

    bool Open(const BackendOptions&, std::string*) override { return true; }
    void Close() override {}
    PollResult Poll(Device device) override {
        PollResult r;
        r.Ok = true;
        if (device == Device::Registry) {
            RegistryPollTimes.push_back(Now);
            // The driver's answer when the head record does not fit: it stays queued.
            if (!RegistryPolls.empty() && RegistryPolls.front().size() > RegistrySize) {
                r.Ok = false;
                r.Status = static_cast<int32_t>(0xC0000023);
                r.BufferTooSmall = true;
                return r;
            }
            if (!RegistryPolls.empty()) {
                held_ = std::move(RegistryPolls.front());
                RegistryPolls.pop_front();
            } else {
                held_.clear();
            }
        } else {
            if (!ProcessFailures.empty()) {
                r.Ok = false;
                r.Status = ProcessFailures.front();
                ProcessFailures.pop_front();
                return r;
            }
            if (!ProcessPolls.empty()) {
                held_ = std::move(ProcessPolls.front());
                ProcessPolls.pop_front();
            } else {
                held_.clear();
            }
        }
        r.Data = held_;
        return r;
    }
    uint32_t BufferSize(Device device) const override {
        return device == Device::Registry ? RegistrySize : 2080;
    }
    bool ResizeBuffer(Device device, uint32_t size) override {
        EXPECT_EQ(device, Device::Registry);
        Resized.push_back(size);
        if (ResizeFails) return false;
        RegistrySize = size;
        return true;
    }
    WaitResult WaitProcessEvent(uint32_t timeoutMs) override {
        Timeouts.push_back(timeoutMs);
        const uint64_t until = Now + timeoutMs;
        WaitResult result = WaitResult::TimedOut;
        uint64_t end = until;
        for (uint64_t w : WakeAt) {
            if (w > Now && w <= until && w < end) {
                end = w;
                result = WaitResult::Signalled;
            }
        }
        Now = end;
        if (Stop && Now >= StopAt) *Stop = true;
        return result;
    }
    int64_t SystemTime() override { return static_cast<int64_t>(Now) * 10000; }
    uint64_t NowMs() override { return Now; }
    std::string DescribeStatus(int32_t status) const override {
        return "status " + std::to_string(status);
    }

private:
    std::vector<uint8_t> held_;
};

class Recorder : public PollListener {
public:
    std::vector<RegistryRecord> Registry;
    std::vector<ProcessRecord> Process;
    std::vector<std::string> Errors;
    std::vector<int32_t> Failures;
    size_t ByteFrames = 0;

    void OnBytes(Device, int64_t, int32_t, uint32_t, std::span<const uint8_t>) override {
        ++ByteFrames;
    }
    void OnRegistryRecord(const RegistryRecord& r) override { Registry.push_back(r); }
    void OnProcessRecord(const ProcessRecord& r) override { Process.push_back(r); }
    void OnStreamError(Device, const StreamError& e) override { Errors.push_back(e.Message); }
    void OnPollFailure(Device, int32_t status, const std::string&) override {
        Failures.push_back(status);
    }
    void OnBufferGrown(Device, uint32_t size) override { Grown.push_back(size); }
    void OnStall(Device, uint32_t size) override { Stalls.push_back(size); }
    void OnRegistryTurn(int64_t time) override { Turns.push_back(time); }
    std::vector<int64_t> Turns;
    std::vector<uint32_t> Grown;
    std::vector<uint32_t> Stalls;
};

std::vector<uint8_t> ProcessRecordBytes(uint32_t pid) {
    test::ProcessBytes p;
    p.ProcessId = pid;
    return p.Bytes();
}

TEST(PollLoop, ProcessTurnPollsUntilZeroBytes) {
    ScriptedBackend backend;
    backend.ProcessPolls = {ProcessRecordBytes(8), ProcessRecordBytes(12), ProcessRecordBytes(16)};
    backend.WakeAt = {50};
    Recorder recorder;
    PollLoop loop(backend, recorder);

    EXPECT_EQ(loop.ProcessTurn(200), WaitResult::Signalled);
    ASSERT_EQ(recorder.Process.size(), 3u);
    EXPECT_EQ(recorder.Process[2].ProcessId, 16u);
    EXPECT_EQ(loop.Stats().ProcessPolls, 4u);  // three records and the empty poll
    EXPECT_EQ(loop.Stats().ProcessBytes, 3u * 2080);
    EXPECT_EQ(loop.Stats().EventWakes, 1u);

    // Nothing pulsed: the wait times out and the device is polled all the same.
    backend.ProcessPolls = {ProcessRecordBytes(20)};
    EXPECT_EQ(loop.ProcessTurn(200), WaitResult::TimedOut);
    EXPECT_EQ(recorder.Process.size(), 4u);
    EXPECT_EQ(loop.Stats().EventTimeouts, 1u);
}

TEST(PollLoop, AFailingPollEndsTheTurnAndIsReported) {
    ScriptedBackend backend;
    backend.ProcessFailures = {static_cast<int32_t>(0xC0000005)};
    backend.ProcessPolls = {ProcessRecordBytes(8)};
    Recorder recorder;
    PollLoop loop(backend, recorder);
    loop.DrainProcess();
    EXPECT_EQ(recorder.Failures, (std::vector<int32_t>{static_cast<int32_t>(0xC0000005)}));
    EXPECT_TRUE(recorder.Process.empty());
    loop.DrainProcess();  // the next turn gets the record
    EXPECT_EQ(recorder.Process.size(), 1u);
}

TEST(PollLoop, RegistryTurnHandsOnRecordsBeforeAMalformedOne) {
    ScriptedBackend backend;
    test::RegistryBytes good;
    test::RegistryBytes bad;
    bad.NameSize = 3;
    backend.RegistryPolls = {test::Concat({good.Bytes(), good.Bytes(), bad.Bytes()})};
    Recorder recorder;
    PollLoop loop(backend, recorder);
    loop.RegistryTurn();
    EXPECT_EQ(recorder.Registry.size(), 2u);
    ASSERT_EQ(recorder.Errors.size(), 1u);
    EXPECT_NE(recorder.Errors[0].find("NameSize 3 is odd"), std::string::npos);
    EXPECT_EQ(recorder.ByteFrames, 1u);
    EXPECT_EQ(loop.Stats().StreamErrors, 1u);
}

TEST(PollLoop, RegistryTurnTakesEverythingQueued) {
    ScriptedBackend backend;
    test::RegistryBytes record;
    // More than one buffer's worth is waiting: one turn takes all of it.
    backend.RegistryPolls = {test::Concat({record.Bytes(), record.Bytes()}), record.Bytes(),
                             record.Bytes()};
    Recorder recorder;
    PollLoop loop(backend, recorder);
    loop.RegistryTurn();
    EXPECT_EQ(recorder.Registry.size(), 4u);
    EXPECT_EQ(loop.Stats().RegistryPolls, 4u);  // three with records and the empty one
    EXPECT_EQ(recorder.ByteFrames, 3u);
    // The end of the turn is told once, with the clock, and so is a turn
    // that brings nothing (so that a sort window can let events out).
    backend.Now = 1500;
    loop.RegistryTurn();
    EXPECT_EQ(recorder.Turns, (std::vector<int64_t>{0, 1500 * 10000}));
}

// A head record longer than the buffer: the buffer doubles up to the ceiling
// and the poll is repeated in the same turn; past the ceiling, or where no
// larger buffer can be had, the stall is reported once, not as a failure.
TEST(PollLoop, ABufferTooSmallForTheHeadRecordGrowsOrStalls) {
    constexpr uint32_t kMiB = 1u << 20;
    struct Case {
        const char* Name;
        uint32_t Start;
        uint32_t Ceiling;
        uint32_t RecordData;  // bytes of data in the big record
        bool ResizeFails;
        std::vector<uint32_t> Grown;
        size_t Delivered;  // records received in the turn
        std::vector<uint32_t> Stalls;
    };
    const std::vector<Case> cases = {
        {"fits at once", kMiB, 64 * kMiB, 1000, false, {}, 2, {}},
        {"one doubling", kMiB, 64 * kMiB, kMiB, false, {2 * kMiB}, 2, {}},
        {"two doublings", kMiB, 64 * kMiB, 3 * kMiB, false, {2 * kMiB, 4 * kMiB}, 2, {}},
        {"capped at the ceiling",
         kMiB,
         3 * kMiB,
         2 * kMiB + kMiB / 2,
         false,
         {2 * kMiB, 3 * kMiB},
         2,
         {}},
        {"longer than the ceiling", kMiB, 2 * kMiB, 3 * kMiB, false, {2 * kMiB}, 0, {2 * kMiB}},
        {"no larger buffer to be had", kMiB, 64 * kMiB, 2 * kMiB, true, {}, 0, {kMiB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedBackend backend;
        backend.RegistrySize = c.Start;
        backend.ResizeFails = c.ResizeFails;
        test::RegistryBytes big;
        big.Data.assign(c.RecordData, 0x5a);
        test::RegistryBytes small;
        backend.RegistryPolls = {big.Bytes(), small.Bytes()};
        Recorder recorder;
        PollLoop loop(backend, recorder, c.Ceiling);
        loop.RegistryTurn();
        EXPECT_EQ(recorder.Grown, c.Grown);
        EXPECT_EQ(recorder.Registry.size(), c.Delivered);
        EXPECT_EQ(recorder.Stalls, c.Stalls);
        EXPECT_TRUE(recorder.Failures.empty()) << "a full buffer is no failed poll";
        EXPECT_EQ(loop.Stats().RegistryBufferGrowths, c.Grown.size());
        EXPECT_EQ(loop.Stats().RegistryStalls, c.Stalls.size());
        // A stall is reported once however often the poll runs into it.
        loop.RegistryTurn();
        EXPECT_EQ(recorder.Stalls, c.Stalls);
    }
}

TEST(PollLoop, AStallThatClearsIsReportedAgainNextTime) {
    ScriptedBackend backend;
    test::RegistryBytes big;
    big.Data.assign(3000, 1);
    test::RegistryBytes small;
    backend.RegistrySize = 1024;
    backend.RegistryPolls = {big.Bytes()};
    Recorder recorder;
    PollLoop loop(backend, recorder, 2048);
    loop.RegistryTurn();
    ASSERT_EQ(recorder.Stalls.size(), 1u);
    // The driver purged the record while the client was silent: the stream
    // moves again, and a later stall is a new one.
    backend.RegistryPolls = {small.Bytes(), big.Bytes()};
    backend.Now += kStallSilenceMs;
    loop.RegistryTurn();
    EXPECT_EQ(recorder.Registry.size(), 1u);
    EXPECT_EQ(recorder.Stalls.size(), 2u);
}

// At the ceiling the client stops polling the registry for two purge
// periods and a second (each poll would keep the gate open and the purge
// away), then polls again; the process device goes on meanwhile.
TEST(PollLoop, AStallAtTheCeilingSilencesTheRegistryForAPurgePeriod) {
    ScriptedBackend backend;
    test::RegistryBytes big;
    big.Data.assign(3000, 1);
    test::RegistryBytes small;
    backend.RegistrySize = 2048;
    backend.RegistryPolls = {big.Bytes()};
    std::atomic<bool> stop{false};
    backend.Stop = &stop;
    backend.StopAt = 40'000;
    struct Purging : Recorder {
        ScriptedBackend* Backend = nullptr;
        test::RegistryBytes Small;
        void OnStallSilence(uint32_t ms) override {
            Silences.push_back(ms);
            // The driver's purge, somewhere in the silence.
            Backend->RegistryPolls = {Small.Bytes()};
        }
        std::vector<uint32_t> Silences;
    } purging;
    purging.Backend = &backend;
    PollLoop loop(backend, purging, 2048);
    loop.Run(stop, 1000);
    EXPECT_EQ(purging.Stalls, std::vector<uint32_t>{2048});
    EXPECT_EQ(purging.Silences, std::vector<uint32_t>{kStallSilenceMs});
    EXPECT_EQ(loop.Stats().RegistryStallSilences, 1u);
    // Polled at 0 (the stall), then not until 31 s, then every second.
    ASSERT_GE(backend.RegistryPollTimes.size(), 2u);
    EXPECT_EQ(backend.RegistryPollTimes[0], 0u);
    EXPECT_EQ(backend.RegistryPollTimes[1], uint64_t{kStallSilenceMs});
    EXPECT_EQ(purging.Registry.size(), 1u) << "the stream resumed";
    EXPECT_EQ(backend.Timeouts.size(), 40u) << "the process device waits every second";
    const std::string summary = StallSummaryText(loop.Stats(), 2048);
    EXPECT_NE(summary.find("fell silent 1 time for 31 s"), std::string::npos) << summary;
    EXPECT_NE(summary.find("at least 1 record lost"), std::string::npos) << summary;
}

// The ceiling itself: a value of 40 MiB is received (the buffer doubled
// from 1 MiB to 64), one of 65 MiB stalls the stream at 64 MiB.
TEST(PollLoop, TheBufferGrowsTo64MiBAndNoFurther) {
    constexpr uint32_t kMiB = 1u << 20;
    struct Case {
        uint32_t Data;
        size_t Delivered;
        uint32_t Size;  // the buffer at the end
    };
    for (const Case& c : {Case{40 * kMiB, 1, 64 * kMiB}, Case{65 * kMiB, 0, 64 * kMiB}}) {
        SCOPED_TRACE(c.Data);
        ScriptedBackend backend;
        test::RegistryBytes value;
        value.Data.assign(c.Data, 0x33);
        backend.RegistryPolls = {value.Bytes()};
        Recorder recorder;
        PollLoop loop(backend, recorder);
        loop.RegistryTurn();
        EXPECT_EQ(recorder.Registry.size(), c.Delivered);
        EXPECT_EQ(backend.RegistrySize, c.Size);
        EXPECT_EQ(loop.Stats().RegistryStalls, c.Delivered == 0 ? 1u : 0u);
    }
}

TEST(PollLoop, RunPollsTheRegistryEveryPeriodAndWaitsInBetween) {
    ScriptedBackend backend;
    std::atomic<bool> stop{false};
    backend.Stop = &stop;
    backend.StopAt = 5000;
    backend.WakeAt = {2500};
    backend.ProcessPolls = {};
    Recorder recorder;
    PollLoop loop(backend, recorder);
    loop.Run(stop, 1000);

    // At once, then every second, and once more at the stop.
    EXPECT_EQ(backend.RegistryPollTimes,
              (std::vector<uint64_t>{0, 1000, 2000, 3000, 4000, 5000, 5000}));
    // A pulse at 2500 cuts that wait short; the next one lasts until 3000.
    EXPECT_EQ(backend.Timeouts, (std::vector<uint32_t>{1000, 1000, 1000, 500, 1000, 1000}));
    EXPECT_EQ(loop.Stats().EventWakes, 1u);
}

}  // namespace
}  // namespace quorvel::client
