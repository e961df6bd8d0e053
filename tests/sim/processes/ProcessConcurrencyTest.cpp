// Many threads starting and ending processes at once, while others look
// processes up, query them and rename them.
#include <atomic>
#include <map>
#include <thread>

#include "sim/processes/ProcessTestSupport.h"

namespace quorvel::simtest {
namespace {

using sim::ps::CreateProcess;
using sim::ps::ExitProcess;

std::u16string NameFor(int thread, int index) {
    std::string name = "\\Device\\HarddiskVolume2\\Apps\\t" + std::to_string(thread) + "_" +
                       std::to_string(index) + ".exe";
    return std::u16string(name.begin(), name.end());
}

TEST_F(ProcessManagerTest, ManyThreadsStartAndEndProcessesAtOnce) {
    LoadRecorder();
    const sim::ObjectCounters before = sim::KernelObjectCounters();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 100;

    std::atomic<bool> done{false};
    std::atomic<ULONG> lastStarted{0};
    // Readers race the writers on whatever was started last.
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const ULONG id = lastStarted.load();
                std::u16string name;
                const NTSTATUS status = QueryImageFileName(id, &name);
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_INVALID_CID)
                    << std::hex << status;
                sim::ps::SetImageFileName(id, name);  // same name: a racing write
            }
        });
    }

    std::map<ULONG, std::pair<std::thread::id, std::u16string>> started[kThreads];
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::u16string name = NameFor(t, i);
                const ULONG id = CreateProcess(4, name);
                ASSERT_NE(id, 0u);
                started[t][id] = {std::this_thread::get_id(), name};
                lastStarted.store(id);
                ASSERT_EQ(ExitProcess(id), STATUS_SUCCESS);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    done.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }

    std::map<ULONG, std::pair<std::thread::id, std::u16string>> all;
    for (const auto& perThread : started) {
        all.insert(perThread.begin(), perThread.end());
    }
    ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));

    // Every process: one start, then one end, both in the thread that made it,
    // both finding the process and its name.
    std::map<ULONG, std::vector<NotifyCall>> byProcess;
    for (NotifyCall& call : TakeNotifyCalls()) {
        byProcess[call.ProcessId].push_back(std::move(call));
    }
    ASSERT_EQ(byProcess.size(), all.size());
    for (const auto& [id, calls] : byProcess) {
        SCOPED_TRACE(testing::Message() << "process " << id);
        ASSERT_EQ(all.count(id), 1u);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_TRUE(calls[0].Create);
        EXPECT_FALSE(calls[1].Create);
        for (const NotifyCall& call : calls) {
            EXPECT_EQ(call.Thread, all[id].first);
            EXPECT_EQ(call.LookupStatus, STATUS_SUCCESS);
            EXPECT_EQ(call.NameStatus, STATUS_SUCCESS);
            EXPECT_EQ(call.ImageFileName, all[id].second);
        }
        EXPECT_FALSE(sim::ps::ProcessExists(id));
    }

    const sim::ObjectCounters after = sim::KernelObjectCounters();
    EXPECT_EQ(after.HandlesOpened - before.HandlesOpened,
              after.HandlesClosed - before.HandlesClosed);
    EXPECT_EQ(after.ReferencesTaken - before.ReferencesTaken,
              after.ReferencesReleased - before.ReferencesReleased);
    EXPECT_EQ(UnloadRecorder(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quorvel::simtest
