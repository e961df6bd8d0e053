// End to end over the in-memory registry: worker threads in several processes
// run a registry workload while a client thread polls once a virtual second.
// The decoded records match the operations one for one, in each process's
// order; when the client stops polling the gate and the purge take over.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "RegistryMonitorTest.h"

namespace quorvel::regtest {
namespace {

constexpr int kWorkers = 3;
constexpr int kRounds = 20;

struct ExpectedRecord {
    LONG NotifyClass;
    std::u16string Name;
    ULONG Info;
    std::vector<uint8_t> Data;
    LONGLONG Before = 0;  // system time around the operation
    LONGLONG After = 0;
};

auto Ordered(const TIME_FIELDS& t) {
    return std::make_tuple(t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second, t.Milliseconds);
}

std::vector<uint8_t> Bytes(std::u16string_view text) {
    const auto* begin = reinterpret_cast<const uint8_t*>(text.data());
    std::vector<uint8_t> bytes(begin, begin + text.size() * 2);
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// One worker's part of the workload; what each operation must report.
class Workload {
public:
    Workload(int worker, std::u16string base, std::atomic<int>* progress)
        : worker_(worker), base_(std::move(base)), progress_(progress) {}

    void Run() {
        for (int round = 0; round < kRounds; ++round) Round(round);
    }
    std::vector<ExpectedRecord> expected;

private:
    template <typename Operation>
    void Do(Operation operation, std::vector<ExpectedRecord> records) {
        const LONGLONG before = sim::ClockNow();
        operation();
        const LONGLONG after = sim::ClockNow();
        progress_->fetch_add(1);
        for (ExpectedRecord& record : records) {
            record.Before = before;
            record.After = after;
            expected.push_back(std::move(record));
        }
    }

    void Round(int round) {
        const std::u16string path = base_ + u"\\R" + Number(round);
        const std::u16string sub = path + u"\\Sub";
        const std::u16string text = u"text " + Number(round * 10 + worker_);
        const std::vector<uint8_t> odd(static_cast<size_t>(round % 5) * 2 + 1, 0xa5);
        const ULONG dword = 0x01020304u * static_cast<ULONG>(round + 1);
        HANDLE key = nullptr, child = nullptr, again = nullptr;

        // Absolute names take the fast path and come as given.
        Do([&] { EXPECT_EQ(sim::reg::CreateKey(nullptr, path, &key), STATUS_SUCCESS); },
           {{RegNtPostCreateKey, path, 0, {}}});
        Do(
            [&] {
                EXPECT_EQ(sim::reg::SetValue(key, u"S", REG_SZ, text.c_str(),
                                             static_cast<ULONG>(text.size() * 2 + 2)),
                          STATUS_SUCCESS);
            },
            {{RegNtPreSetValueKey, path + u"\\S", REG_SZ, Bytes(text)}});
        // The default value: key name alone, no type, no data.
        Do([&] { EXPECT_EQ(sim::reg::SetValue(key, u"", REG_DWORD, &dword, 4), STATUS_SUCCESS); },
           {{RegNtPreSetValueKey, path, 0, {}}});
        Do(
            [&] {
                EXPECT_EQ(sim::reg::SetValue(key, u"B", REG_BINARY, odd.data(),
                                             static_cast<ULONG>(odd.size())),
                          STATUS_SUCCESS);
            },
            {{RegNtPreSetValueKey, path + u"\\B", REG_BINARY, odd}});
        Do(
            [&] {
                sim::reg::ValueData value;
                EXPECT_EQ(sim::reg::QueryValue(key, u"S", KeyValuePartialInformation, &value),
                          STATUS_SUCCESS);
            },
            {{RegNtPreQueryValueKey, path + u"\\S", KeyValuePartialInformation, {}}});
        Do(
            [&] {
                sim::reg::ValueData value;
                sim::reg::QueryValue(key, u"", KeyValueFullInformation, &value);
            },
            {{RegNtPreQueryValueKey, path, 0, {}}});
        Do(
            [&] {
                std::u16string name;
                sim::reg::ValueData value;
                sim::reg::EnumerateValue(key, 0, KeyValueBasicInformation, &name, &value);
            },
            {{RegNtPreEnumerateValueKey, path, KeyValueBasicInformation, {}}});
        // A relative name: the key object's full name instead.
        Do([&] { EXPECT_EQ(sim::reg::CreateKey(key, u"Sub", &child), STATUS_SUCCESS); },
           {{RegNtPostCreateKey, sub, 0, {}}});
        Do(
            [&] {
                std::u16string name;
                sim::reg::EnumerateKey(key, 0, KeyNodeInformation, &name);
            },
            {{RegNtPreEnumerateKey, path, KeyNodeInformation, {}}});
        Do(
            [&] {
                std::u16string name;
                sim::reg::QueryKey(child, KeyFullInformation, &name);
            },
            {{RegNtPreQueryKey, sub, KeyFullInformation, {}}});
        // Not reported.
        Do([&] { sim::reg::SetInformationKey(child, KeyWriteTimeInformation); }, {});
        Do(
            [&] {
                std::vector<sim::reg::ValueData> values;
                sim::reg::QueryMultipleValues(key, {u"S", u"B"}, &values);
            },
            {});
        Do([&] { EXPECT_EQ(sim::reg::DeleteValue(key, u"B"), STATUS_SUCCESS); },
           {{RegNtPreDeleteValueKey, path + u"\\B", 0, {}}});
        Do([&] { EXPECT_EQ(sim::reg::CloseKey(child), STATUS_SUCCESS); },
           {{RegNtPreKeyHandleClose, sub, 0, {}}});
        Do([&] { EXPECT_EQ(sim::reg::OpenKey(nullptr, path, &again), STATUS_SUCCESS); },
           {{RegNtPostOpenKey, path, 0, {}}});
        // A failed open reports nothing.
        Do(
            [&] {
                HANDLE missing = nullptr;
                EXPECT_NE(sim::reg::OpenKey(nullptr, path + u"\\Missing", &missing),
                          STATUS_SUCCESS);
            },
            {});
        Do([&] { EXPECT_EQ(sim::reg::CloseKey(again), STATUS_SUCCESS); },
           {{RegNtPreKeyHandleClose, path, 0, {}}});
        Do([&] { EXPECT_EQ(sim::reg::CloseKey(key), STATUS_SUCCESS); },
           {{RegNtPreKeyHandleClose, path, 0, {}}});
    }

    static std::u16string Number(int n) {
        const std::string text = std::to_string(n);
        return std::u16string(text.begin(), text.end());
    }

    int worker_;
    std::u16string base_;
    std::atomic<int>* progress_;
};

ULONG WorkerProcess(int worker) { return 2000 + 4 * static_cast<ULONG>(worker); }

void ExpectMatches(const std::vector<Record>& delivered,
                   const std::vector<ExpectedRecord>& expected) {
    ASSERT_EQ(delivered.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "record " << i);
        const Record& record = delivered[i];
        const ExpectedRecord& want = expected[i];
        EXPECT_EQ(record.NotifyClass, want.NotifyClass);
        EXPECT_EQ(std::string(record.Name.begin(), record.Name.end()),
                  std::string(want.Name.begin(), want.Name.end()));
        EXPECT_EQ(record.Info, want.Info);
        EXPECT_EQ(record.Data, want.Data);
        EXPECT_LE(Ordered(LocalTimeFields(want.Before)), Ordered(record.Time));
        EXPECT_LE(Ordered(record.Time), Ordered(LocalTimeFields(want.After)));
    }
}

TEST_F(RegistryMonitorTest, WorkloadInSeveralProcessesIsReportedExactly) {
    sim::SetTimeZoneBias(-3600 * sim::kTicksPerSecond);
    MarkPoll();  // the bias moved the local clock
    std::atomic<int> progress[kWorkers] = {};
    std::vector<Workload> workloads;
    for (int w = 0; w < kWorkers; ++w) {
        const std::u16string hive =
            w % 2 == 0 ? u"\\REGISTRY\\MACHINE\\SOFTWARE\\Quorvel" : u"\\REGISTRY\\USER\\Quorvel";
        std::string suffix = "\\W" + std::to_string(w);
        workloads.emplace_back(w, hive + std::u16string(suffix.begin(), suffix.end()),
                               &progress[w]);
        HANDLE base = CreateKeyPath(hive + std::u16string(suffix.begin(), suffix.end()));
        ASSERT_NE(base, nullptr);
        sim::reg::CloseKey(base);
    }
    Drain();  // the keys made above

    std::atomic<bool> finished[kWorkers] = {};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            sim::AttachToProcess process(WorkerProcess(w));
            workloads[w].Run();
            finished[w].store(true);
        });
    }
    // The client: poll, then let a second pass once every worker still at
    // work has finished an operation (so that no operation spans more than a
    // second or two of virtual time); a last poll once all is done.
    std::map<ULONG, std::vector<Record>> byProcess;
    std::thread client([&] {
        auto allFinished = [&] {
            for (const auto& f : finished) {
                if (!f.load()) return false;
            }
            return true;
        };
        for (bool last = false; !last;) {
            last = allFinished();
            int seen[kWorkers];
            for (int w = 0; w < kWorkers; ++w) seen[w] = progress[w].load();
            for (Record& record : Poll().Records) {
                byProcess[record.ProcessId].push_back(std::move(record));
            }
            if (last) break;
            for (int w = 0; w < kWorkers; ++w) {
                while (!finished[w].load() && progress[w].load() == seen[w]) {
                    std::this_thread::yield();
                }
            }
            sim::ClockAdvanceSeconds(1);
        }
    });
    for (std::thread& t : workers) t.join();
    client.join();

    EXPECT_EQ(byProcess.size(), size_t{kWorkers});
    for (int w = 0; w < kWorkers; ++w) {
        SCOPED_TRACE(testing::Message() << "worker " << w);
        ExpectMatches(byProcess[WorkerProcess(w)], workloads[w].expected);
    }
    EXPECT_TRUE(LinesContaining("QuorvelRegistryMonitor").empty());
}

// The client stops: what comes within 10 s waits, later operations are
// refused, the next expiry more than 15 s on warns and empties the queue, and
// a returning client sees nothing of the silent period.
TEST_F(RegistryMonitorTest, ClientThatStopsPollingLosesTheSilentPeriod) {
    sim::AttachToProcess process(2100);
    HANDLE key = CreateKeyPath(std::u16string(kKeyPath) + u"\\Silent");
    Drain();
    const ULONG value = 7;
    auto setValue = [&] { ASSERT_EQ(sim::reg::SetValue(key, u"V", REG_DWORD, &value, 4), 0); };

    sim::ClockAdvanceSeconds(1);  // t = 1 s: the last poll
    EXPECT_EQ(Poll().Information, 0u);
    sim::ClockAdvanceSeconds(9);  // t = 10 s, gap 9: admitted
    setValue();
    EXPECT_EQ(QueuedEntries(), 1u);
    sim::ClockAdvanceSeconds(1);  // t = 11 s, gap 10: admitted
    setValue();
    EXPECT_EQ(QueuedEntries(), 2u);
    sim::ClockAdvanceSeconds(1);  // t = 12 s, gap 11: refused
    setValue();
    EXPECT_EQ(QueuedEntries(), 2u);
    sim::ClockAdvanceSeconds(3);  // the expiry at 15 s: gap 14, nothing
    EXPECT_TRUE(LinesContaining("WARNING").empty());
    EXPECT_EQ(QueuedEntries(), 2u);
    sim::ClockAdvanceSeconds(15);  // the expiry at 30 s: gap 29
    EXPECT_EQ(LinesContaining("WARNING").size(), 1u);
    EXPECT_EQ(QueuedEntries(), 0u);

    EXPECT_EQ(Poll().Information, 0u);
    setValue();
    const std::vector<Record> records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ProcessId, 2100u);
    EXPECT_TRUE(records[0].Name == std::u16string(kKeyPath) + u"\\Silent\\V");
    sim::reg::CloseKey(key);
}

}  // namespace
}  // namespace quorvel::regtest
