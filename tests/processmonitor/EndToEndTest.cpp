// The whole path as a monitoring client sees it: threads start and end
// processes while a client waits on the named event and polls until the
// queue is empty. Every start and exit arrives once, in order.
#include <chrono>
#include <map>
#include <thread>

#include "ProcessMonitorTest.h"

namespace quorvel::test {
namespace {

struct Expected {
    ULONG ParentId;
    ULONG ProcessId;
    BOOLEAN Create;
    std::u16string Path;
};

bool SameTime(const TIME_FIELDS& a, const TIME_FIELDS& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class EndToEndTest : public ProcessMonitorTest {};

TEST_F(EndToEndTest, EveryStartAndExitArrivesOnceInOrder) {
    constexpr int kProducers = 4;
    constexpr int kProcessesEach = 40;
    constexpr size_t kEvents = 2u * kProducers * kProcessesEach;

    // Half an hour west of UTC, at a moment with milliseconds.
    sim::SetTimeZoneBias(1800 * sim::kTicksPerSecond);
    sim::ClockAdvanceMs(61'250);
    LARGE_INTEGER local;
    local.QuadPart = sim::ClockNow() - sim::TimeZoneBias();
    TIME_FIELDS expectedTime;
    RtlTimeToTimeFields(&local, &expectedTime);
    ASSERT_EQ(expectedTime.Hour, 11);
    ASSERT_EQ(expectedTime.Minute, 31);
    ASSERT_EQ(expectedTime.Milliseconds, 250);

    // The client: wait for a pulse (or a while), then poll until empty. A
    // pulse that comes between the last poll and the wait is caught by the
    // next round, as a real client's would be.
    std::vector<ProcessEvent> received;
    std::thread client([&] {
        HANDLE event = nullptr;
        ASSERT_EQ(sim::ClientOpenEvent(QUORVEL_PROCESS_EVENT_NAME, &event), STATUS_SUCCESS);
        void* buffer = sim::UserAlloc(sim::kPageSize);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (received.size() < kEvents && std::chrono::steady_clock::now() < deadline) {
            const NTSTATUS waited = sim::ClientWaitEvent(event, 20);
            EXPECT_TRUE(waited == STATUS_SUCCESS || waited == STATUS_TIMEOUT) << waited;
            for (;;) {
                ULONG_PTR information = 0;
                const NTSTATUS status =
                    sim::ClientDeviceIoControl(client_, IOCTL_QUORVEL_GET_PROCINFO, nullptr, 0,
                                               buffer, sim::kPageSize, &information);
                ASSERT_EQ(status, STATUS_SUCCESS);
                if (information == 0) break;
                ASSERT_EQ(information, PROCESS_EVENT_SIZE);
                received.push_back(RecordFromBytes(buffer));
            }
        }
        sim::UserFree(buffer);
        EXPECT_EQ(sim::ClientClose(event), STATUS_SUCCESS);
    });

    // The producers: each starts a parent, then children that it ends in
    // turn, so that starts and exits of different threads interleave.
    std::vector<std::vector<Expected>> produced(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            std::vector<Expected>& mine = produced[p];
            const std::u16string parentPath =
                u"\\Device\\HarddiskVolume2\\Shell" + std::u16string(1, u'0' + p) + u".exe";
            const ULONG parent = sim::ps::CreateProcess(sim::ps::kSystemProcessId, parentPath);
            ASSERT_NE(parent, 0u);
            mine.push_back({sim::ps::kSystemProcessId, parent, TRUE, parentPath});
            for (int i = 0; i + 1 < kProcessesEach; ++i) {
                std::u16string path = u"\\Device\\HarddiskVolume2\\Apps\\p";
                path += static_cast<char16_t>(u'0' + p);
                for (char c : std::to_string(i)) path += static_cast<char16_t>(c);
                path += u".exe";
                const ULONG child = sim::ps::CreateProcess(parent, path);
                ASSERT_NE(child, 0u);
                mine.push_back({parent, child, TRUE, path});
                ASSERT_EQ(sim::ps::ExitProcess(child), STATUS_SUCCESS);
                mine.push_back({parent, child, FALSE, path});
            }
            ASSERT_EQ(sim::ps::ExitProcess(parent), STATUS_SUCCESS);
            mine.push_back({sim::ps::kSystemProcessId, parent, FALSE, parentPath});
        });
    }
    for (std::thread& producer : producers) producer.join();
    client.join();
    ASSERT_EQ(received.size(), kEvents);

    // Every event once, with its identifiers, flag, path and time, and each
    // producer's events in the order it caused them.
    std::map<ULONG, int> producerOf;  // by process id, for parents and children
    for (int p = 0; p < kProducers; ++p) {
        for (const Expected& e : produced[p]) producerOf[e.ProcessId] = p;
    }
    std::vector<size_t> next(kProducers, 0);
    for (size_t i = 0; i < received.size(); ++i) {
        const ProcessEvent& record = received[i];
        const auto owner = producerOf.find(record.ProcessId);
        ASSERT_NE(owner, producerOf.end()) << "record " << i << " for unknown process";
        const int p = owner->second;
        ASSERT_LT(next[p], produced[p].size()) << "record " << i << " more than once";
        const Expected& e = produced[p][next[p]++];
        EXPECT_EQ(record.ProcessId, e.ProcessId) << "record " << i;
        EXPECT_EQ(record.ParentId, e.ParentId) << "record " << i;
        EXPECT_EQ(record.Create, e.Create) << "record " << i;
        EXPECT_EQ(ImagePathOf(record), e.Path) << "record " << i;
        EXPECT_TRUE(SameTime(record.Time, expectedTime)) << "record " << i;
    }
    EXPECT_EQ(QueuedEntries(), 0u);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
    // Every lookup found its process: the only lines are the event lines.
    std::vector<std::string> others;
    for (std::string& line : sim::DebugLines()) {
        if (line.find("=>") == std::string::npos) others.push_back(std::move(line));
    }
    EXPECT_EQ(others, std::vector<std::string>{});
    EXPECT_EQ(LinesContaining("=>").size(), kEvents);
}

}  // namespace
}  // namespace quorvel::test
