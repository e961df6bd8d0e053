// Producers, two pollers and the purge at once, then the unload: every record
// comes whole, none twice; while the client keeps polling none is lost; and
// the pool holds nothing of the driver's afterwards (TearDown). Run under the
// tsan variant too.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "RegistryMonitorTest.h"

namespace quorvel::regtest {
namespace {

constexpr int kProducers = 4;
constexpr int kPerProducer = 1500;

ULONG ProcessOf(int producer) { return 1000 + 4 * static_cast<ULONG>(producer); }

std::u16string ValueNameOf(int producer, int sequence) {
    std::string text = "P" + std::to_string(producer) + "-" + std::to_string(sequence);
    return std::u16string(text.begin(), text.end());
}

std::vector<uint8_t> DataOf(int producer, int sequence) {
    std::vector<uint8_t> data(1 + (sequence * 7 + producer) % 61);
    for (size_t j = 0; j < data.size(); ++j) {
        data[j] = static_cast<uint8_t>(producer * 31 + sequence + j);
    }
    return data;
}

class ConcurrencyTest : public RegistryMonitorTest {
protected:
    struct Outcome {
        std::map<std::pair<int, int>, int> deliveries;  // (producer, sequence) -> times
        int malformed = 0;
    };

    // Producers deliver set-value notifications from their own processes while
    // two pollers drain; between the producers' progress, `step` moves the
    // clock. A step waits until both pollers have polled and every producer
    // still at work has delivered since the last step: a notification in
    // flight then never sees the clock more than a step or two ahead of the
    // last poll, however the threads are scheduled.
    Outcome Run(const std::function<void()>& step) {
        PVOID keyObject = KeyObject();
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> polls{0};
        std::atomic<int> delivered[kProducers] = {};
        std::atomic<bool> finished[kProducers] = {};
        std::mutex lock;
        Outcome outcome;
        const std::u16string prefix = std::u16string(kKeyPath) + u"\\P";

        auto record = [&](const Record& r) {
            // Name: key path, "\P<producer>-<sequence>".
            int producer = -1, sequence = -1;
            const std::u16string& name = r.Name;
            if (name.compare(0, prefix.size(), prefix) == 0) {
                std::string rest(name.begin() + prefix.size(), name.end());
                std::sscanf(rest.c_str(), "%d-%d", &producer, &sequence);
            }
            std::lock_guard<std::mutex> guard(lock);
            const bool whole =
                producer >= 0 && producer < kProducers && sequence >= 0 &&
                r.NotifyClass == RegNtPreSetValueKey && r.Info == REG_BINARY &&
                r.ProcessId == ProcessOf(producer) && r.Data == DataOf(producer, sequence) &&
                name == prefix.substr(0, prefix.size() - 1) + ValueNameOf(producer, sequence);
            if (!whole) {
                ++outcome.malformed;
                return;
            }
            ++outcome.deliveries[{producer, sequence}];
        };

        auto poller = [&](int which) {
            uint8_t* buffer = static_cast<uint8_t*>(sim::UserAlloc(65536));
            const ULONG lengths[] = {240, 333, 1000, 4096, 65536};
            for (uint64_t round = which;; ++round) {
                const bool last = stop.load();
                ULONG_PTR information = 0;
                const ULONG length = last ? 65536 : lengths[round % 5];
                const NTSTATUS status = sim::ClientDeviceIoControl(
                    client_, IOCTL_QUORVEL_GET_REGEVENTS, nullptr, 0, buffer, length, &information);
                polls.fetch_add(1);
                EXPECT_EQ(status, STATUS_SUCCESS);
                for (const Record& r : DecodeRecords(buffer, information)) record(r);
                // Once everything has stopped, an empty poll with a big buffer
                // means an empty queue.
                if (last && information == 0) break;
                if (!last) std::this_thread::yield();
            }
            sim::UserFree(buffer);
        };

        std::vector<std::thread> threads;
        for (int p = 0; p < kProducers; ++p) {
            threads.emplace_back([&, p] {
                sim::AttachToProcess process(ProcessOf(p));
                for (int s = 0; s < kPerProducer; ++s) {
                    std::u16string valueName = ValueNameOf(p, s);
                    std::vector<uint8_t> data = DataOf(p, s);
                    UNICODE_STRING name = Counted(valueName);
                    REG_SET_VALUE_KEY_INFORMATION info{};
                    info.Object = keyObject;
                    info.ValueName = &name;
                    info.Type = REG_BINARY;
                    info.Data = data.data();
                    info.DataSize = static_cast<ULONG>(data.size());
                    EXPECT_EQ(sim::reg::DeliverNotification(RegNtPreSetValueKey, &info),
                              STATUS_SUCCESS);
                    delivered[p].fetch_add(1);
                }
                finished[p].store(true);
            });
        }
        std::thread pollerA(poller, 0);
        std::thread pollerB(poller, 1);
        std::thread clockThread([&] {
            auto allFinished = [&] {
                for (const auto& f : finished) {
                    if (!f.load()) return false;
                }
                return true;
            };
            while (!allFinished()) {
                const uint64_t seenPolls = polls.load();
                int seen[kProducers];
                for (int p = 0; p < kProducers; ++p) seen[p] = delivered[p].load();
                auto moved = [&] {
                    // Three polls: at least one began, and marked, after the last step.
                    if (polls.load() < seenPolls + 3) return false;
                    for (int p = 0; p < kProducers; ++p) {
                        if (!finished[p].load() && delivered[p].load() == seen[p]) return false;
                    }
                    return true;
                };
                while (!moved() && !allFinished()) std::this_thread::yield();
                if (!allFinished()) step();
            }
        });
        for (std::thread& t : threads) t.join();
        clockThread.join();
        stop.store(true);
        pollerA.join();
        pollerB.join();
        return outcome;
    }
};

// The clock moves a second a step: the gate never closes, the purge runs at
// every expiry and never finds a stale client. Every record arrives once.
TEST_F(ConcurrencyTest, EveryRecordDeliveredOnceWhileTheClientPolls) {
    const Outcome outcome = Run([] { sim::ClockAdvanceSeconds(1); });
    EXPECT_EQ(outcome.malformed, 0);
    EXPECT_EQ(outcome.deliveries.size(), size_t{kProducers} * kPerProducer);
    for (const auto& [id, times] : outcome.deliveries) {
        ASSERT_EQ(times, 1) << "P" << id.first << "-" << id.second;
    }
    EXPECT_TRUE(LinesContaining("WARNING").empty());
    EXPECT_EQ(QueuedEntries(), 0u);
}

// Now the clock also jumps ahead of the last poll, so that expiries purge
// while records are produced and polled: some are refused or purged, none
// comes twice or cut.
TEST_F(ConcurrencyTest, PurgesRacingPollsNeverDeliverTwice) {
    const Outcome outcome = Run([] {
        sim::ClockSetSystemTime(sim::ClockNow() + 20 * sim::kTicksPerSecond);
        sim::ClockAdvanceSeconds(15);
    });
    EXPECT_EQ(outcome.malformed, 0);
    EXPECT_LE(outcome.deliveries.size(), size_t{kProducers} * kPerProducer);
    for (const auto& [id, times] : outcome.deliveries) {
        ASSERT_EQ(times, 1) << "P" << id.first << "-" << id.second;
    }
    EXPECT_EQ(QueuedEntries(), 0u);
}

}  // namespace
}  // namespace quorvel::regtest
