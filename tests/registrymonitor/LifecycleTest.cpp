// Load and unload, each load failure, the control device's handles and
// security, and the control codes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "RegistryMonitorTest.h"

namespace quorvel::regtest {
namespace {

// A successful load must print this line and nothing more: LoadAndUnloadCleanly compares the
// complete list of debug lines with it, so one extra line fails that test too.
constexpr std::string_view kLoaded = "QuorvelRegistryMonitor: Successfully Loaded";

// The second round is the real check on the first unload: a device name or link left behind would
// make the next load collide with it.
TEST_F(RegistryKernelTest, LoadAndUnloadCleanly) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        sim::ClearDebugLines();
        sim::Driver* driver = nullptr;
        ASSERT_EQ(LoadRegistryMonitor(&driver), STATUS_SUCCESS);
        EXPECT_EQ(sim::RegisteredRegistryCallbacks(), 1u);
        // The first expiry comes at once and finds the load-time mark fresh.
        sim::WaitForDpcs();
        // Because the whole list is compared, a purge warning from that first expiry would fail
        // here just as a missing load line would.
        EXPECT_EQ(sim::DebugLines(), std::vector<std::string>{std::string(kLoaded)});
        sim::ClearDebugLines();
        EXPECT_EQ(sim::UnloadDriver(driver), std::vector<std::string>{});
        EXPECT_TRUE(sim::DebugLines().empty()) << "the unload prints nothing";
        EXPECT_EQ(sim::RegisteredRegistryCallbacks(), 0u);
        EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
        HANDLE handle = nullptr;
        // The open uses the System token, which the device's security admits, so the refusal can
        // only come from the link being gone and not from access rights.
        EXPECT_EQ(sim::ClientOpen(QUORVEL_REGISTRY_LINK_NAME, GENERIC_READ | GENERIC_WRITE,
                                  sim::Token::System, &handle),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    }
}

// Each case arms one fault, loads, and expects the fault's own status back from the load together
// with exactly one debug line. The line ends in that status in hex: STATUS_ACCESS_DENIED gives
// c0000022. IoCreateDevice appears twice with different statuses, so a fixed status in the return
// value or the text would be caught.
TEST_F(RegistryKernelTest, EachLoadFailureUndoesAndReports) {
    struct Case {
        const char* routine;  // the kernel routine made to fail; null: the ACL's pool
        NTSTATUS status;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES,
         "QuorvelRegistryMonitor: ERROR IoCreateDevice ->  \\Device\\QuorvelRegistryMonitor - "
         "c000009a"},
        {"IoCreateDevice", STATUS_OBJECT_NAME_COLLISION,
         "QuorvelRegistryMonitor: ERROR IoCreateDevice ->  \\Device\\QuorvelRegistryMonitor - "
         "c0000035"},
        {nullptr, STATUS_INSUFFICIENT_RESOURCES,
         "QuorvelRegistryMonitor: ERROR ExAllocatePoolWithTag - c000009a"},
        {"ObOpenObjectByPointer", STATUS_ACCESS_DENIED,
         "QuorvelRegistryMonitor: ERROR ObOpenObjectByPointer - c0000022"},
        {"ZwSetSecurityObject", STATUS_INVALID_SECURITY_DESCR,
         "QuorvelRegistryMonitor: ERROR ZwSetSecurityObject - c0000079"},
        {"IoCreateSymbolicLink", STATUS_OBJECT_NAME_COLLISION,
         "QuorvelRegistryMonitor: ERROR IoCreateSymbolicLink ->  "
         "\\DosDevices\\QuorvelRegistryMonitor - c0000035"},
        {"CmRegisterCallback", STATUS_INSUFFICIENT_RESOURCES,
         "QuorvelRegistryMonitor: ERROR CmRegisterCallback - c000009a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.routine != nullptr) {
            // The fault must be armed before the load and cleared before the second load below,
            // which has to succeed.
            sim::FailRoutine(c.routine, c.status);
        } else {
            sim::PoolFailTag(kTag);
        }
        sim::ClearDebugLines();
        sim::Driver* driver = nullptr;
        EXPECT_EQ(LoadRegistryMonitor(&driver), c.status);
        // One line only: the success line must not follow the error, and undoing the earlier steps
        // must print nothing.
        EXPECT_EQ(sim::DebugLines(), std::vector<std::string>{c.line});
        sim::ClearRoutineFaults();
        sim::PoolClearFaults();
        // Nothing is left: no device, no link, no callback, no timer, no pool.
        EXPECT_EQ(sim::UnloadDriver(driver), std::vector<std::string>{});
        EXPECT_EQ(sim::RegisteredRegistryCallbacks(), 0u);
        EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
        // And a later load finds the names free.
        ASSERT_EQ(LoadRegistryMonitor(&driver), STATUS_SUCCESS);
        // This also leaves the names free for the next case, which would otherwise meet a
        // collision instead of the fault it arms.
        EXPECT_EQ(sim::UnloadDriver(driver), std::vector<std::string>{});
    }
}

// Each queued record takes two pool blocks, so the ten plain records and the one with 5000 bytes
// of value data make 11 * 2 = 22. The unload has to return them all without a client ever polling
// for them.
TEST_F(RegistryMonitorTest, UnloadFreesEveryQueuedRecord) {
    for (int i = 0; i < 10; ++i) QueueRecordOfLength(40 + 2 * i);
    ASSERT_EQ(NotifySetValue(u"Data", REG_BINARY, std::vector<uint8_t>(5000, 1)), STATUS_SUCCESS);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 22);
    // The test closes the handle and unloads the driver itself, so it updates the fixture's
    // client_ and unloaded_ to match. The handle goes first, then the driver.
    EXPECT_EQ(sim::ClientClose(client_), STATUS_SUCCESS);
    client_ = nullptr;
    unloaded_ = true;
    EXPECT_EQ(sim::UnloadDriver(driver_), std::vector<std::string>{});
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

// A purge that is running when the unload starts finishes before the queue,
// the DPC and the timer go with the device.
TEST_F(RegistryMonitorTest, UnloadWaitsForARunningPurge) {
    for (int i = 0; i < 5; ++i) QueueRecordOfLength(50);
    // The mutex guards both flags, and the one condition variable serves both directions: the hook
    // announces inPurge, and the test thread answers with release.
    std::mutex lock;
    std::condition_variable changed;
    bool inPurge = false;
    bool release = false;
    sim::SetClockReadHook([&] {
        std::unique_lock<std::mutex> guard(lock);
        // Only the first clock reading blocks. inPurge stays true, so later readings return at
        // once, and the wait below gives up the mutex while it sleeps, so the other threads can
        // take it.
        if (inPurge) return;
        inPurge = true;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
    });
    // The expiry at 15 s finds a gap of 20 s: it purges, blocked in its clock
    // reading until the unload has begun.
    sim::ClockSetSystemTime(sim::ClockNow() + 5 * sim::kTicksPerSecond);
    // The advance needs its own thread: the purge it sets off stays blocked until release is set
    // further down, and this thread must be free to start the unload and set it.
    std::thread clock([] { sim::ClockAdvanceSeconds(15); });
    {
        std::unique_lock<std::mutex> guard(lock);
        // Starting the unload earlier could let it stop the timer before any purge runs, and the
        // test would prove nothing. The predicate also covers a notification sent before this wait
        // begins.
        changed.wait(guard, [&] { return inPurge; });
    }
    EXPECT_EQ(sim::ClientClose(client_), STATUS_SUCCESS);
    client_ = nullptr;
    unloaded_ = true;
    // The unload is expected to block until the purge ends. Called directly here, it would keep
    // this thread from ever setting release.
    std::thread unload([&] { EXPECT_EQ(sim::UnloadDriver(driver_), std::vector<std::string>{}); });
    // Give the unload a moment to reach its wait; it must hold whenever the
    // purge is let go.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        // Setting the flag under the mutex keeps the hook from missing the wake-up between testing
        // the predicate and going to sleep.
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    changed.notify_all();
    // Both joins must come after release and before the hook is removed, since the hook refers to
    // the mutex, the condition variable and the flags on this stack frame.
    unload.join();
    clock.join();
    sim::SetClockReadHook(nullptr);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

// Each code meets a queue holding one 50-byte record. The real poll returns those 50 bytes and
// moves the last poll time; any other code must fail, return no bytes and leave that time alone.
TEST_F(RegistryMonitorTest, ControlCodes) {
    struct Case {
        ULONG code;
        bool poll;
    };
    // A control code holds the transfer method in its lowest two bits and the required access in
    // bits 14 and 15. The buffered and any-access variants therefore share the function number and
    // differ elsewhere, so a driver that matched on the function alone would fail here.
    const std::vector<Case> cases = {
        {IOCTL_QUORVEL_GET_REGEVENTS, true},
        {0x0022E00B, false},  // the process monitor's poll
        {0x0022E00C, false},  // same function, buffered
        {0x0022E003, false},
        {0x0022200F, false},  // same function, any access
        {0x0122E00F, false},
        {0x8022E00F, false},
        {0x00000000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        QueueRecordOfLength(50);
        const ULONG before = LoadLastPollTime(Extension());
        // Without this step the mark of a poll would equal the old one; three seconds make before
        // + 3 and before tell the two outcomes apart.
        sim::ClockAdvanceSeconds(3);
        const PollResult poll = PollInto(buffer_, 4096, c.code);
        EXPECT_EQ(poll.Status, c.poll ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
        EXPECT_EQ(poll.Information, c.poll ? 50u : 0u);
        EXPECT_EQ(LoadLastPollTime(Extension()), c.poll ? before + 3 : before);
        Drain();
    }
    EXPECT_TRUE(LinesContaining("QuorvelRegistryMonitor").empty());
}

// Failed polls still count as polls and keep the gate open; other codes do not.
TEST_F(RegistryMonitorTest, EveryPollMarksWhateverItsOutcome) {
    struct Case {
        const char* name;
        void* output;
        ULONG length;
        ULONG code;
        NTSTATUS status;
        bool marks;
    };
    // The queue is empty when each of these requests arrives, so the 20-byte buffer is refused for
    // its size alone, not because a record did not fit. The last case has a good buffer, which
    // leaves the code as its only difference.
    const std::vector<Case> cases = {
        {"null buffer", nullptr, 100, IOCTL_QUORVEL_GET_REGEVENTS, STATUS_UNSUCCESSFUL, true},
        {"buffer too small", buffer_, 20, IOCTL_QUORVEL_GET_REGEVENTS, STATUS_BUFFER_TOO_SMALL,
         true},
        {"misaligned buffer", buffer_ + 1, 100, IOCTL_QUORVEL_GET_REGEVENTS,
         STATUS_DATATYPE_MISALIGNMENT, true},
        {"other code", buffer_, 100, 0x0022E00B, STATUS_UNSUCCESSFUL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Poll().Status, STATUS_SUCCESS);  // marks
        // The steps of 8 and 3 seconds put the good poll 11 seconds back, just past the gate's
        // limit of ten. The notification is admitted only if the request in between set a new
        // mark, which makes the gap 3.
        sim::ClockAdvanceSeconds(8);
        const PollResult poll = PollInto(c.output, c.length, c.code);
        EXPECT_EQ(poll.Status, c.status);
        EXPECT_EQ(poll.Information, 0u);
        sim::ClockAdvanceSeconds(3);  // 11 s after the good poll, 3 s after this one
        ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
        EXPECT_EQ(QueuedEntries(), c.marks ? 1u : 0u);
        Drain();
    }
}

TEST_F(RegistryMonitorTest, ManyHandlesShareOneQueue) {
    const std::vector<std::u16string> names = {
        QUORVEL_REGISTRY_LINK_NAME, u"\\??\\QuorvelRegistryMonitor", QUORVEL_REGISTRY_DEVICE_NAME};
    std::vector<HANDLE> handles;
    for (int i = 0; i < 60; ++i) {
        HANDLE handle = nullptr;
        // Three names and two tokens have no common factor, so the 60 handles cover all six pairs,
        // ten times each.
        ASSERT_EQ(
            sim::ClientOpen(names[i % names.size()], GENERIC_READ | GENERIC_WRITE,
                            i % 2 == 0 ? sim::Token::System : sim::Token::Administrator, &handle),
            STATUS_SUCCESS);
        handles.push_back(handle);
    }
    // Lengths run 40, 42 ... 58 and repeat, so neighbouring records differ and a wrong order
    // shows: record 13 has 46 bytes. The longest fits in 79 bytes, while even two of the shortest
    // need 80.
    auto lengthOf = [](size_t i) { return 40 + 2 * (i % 10); };
    for (size_t i = 0; i < 30; ++i) QueueRecordOfLength(lengthOf(i));
    // Counts the records received and is also the index of the one expected next. Handles 0 to 29
    // get one each, in queue order, whichever name or token opened them.
    size_t next = 0;
    for (HANDLE handle : handles) {
        ULONG_PTR information = 0;
        // 79 bytes hold one record and never two: each poll takes the next one.
        ASSERT_EQ(sim::ClientDeviceIoControl(handle, IOCTL_QUORVEL_GET_REGEVENTS, nullptr, 0,
                                             buffer_, 79, &information),
                  STATUS_SUCCESS);
        const std::vector<Record> records = DecodeRecords(buffer_, information);
        if (next < 30) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].Length, lengthOf(next));
            ++next;
        } else {
            // An empty queue is no error: the poll succeeds with zero bytes.
            EXPECT_EQ(information, 0u);
        }
    }
    EXPECT_EQ(next, 30u);
    for (HANDLE handle : handles) EXPECT_EQ(sim::ClientClose(handle), STATUS_SUCCESS);
}

// Ordinary users are refused for every access tried, down to FILE_READ_DATA, and by the device
// name as well as the link, so going round the link gains nothing.
TEST_F(RegistryMonitorTest, OnlySystemAndAdministratorsMayOpen) {
    struct Case {
        std::u16string name;
        ACCESS_MASK access;
        sim::Token token;
        NTSTATUS status;
    };
    const std::u16string link = QUORVEL_REGISTRY_LINK_NAME;
    const std::u16string device = QUORVEL_REGISTRY_DEVICE_NAME;
    const std::vector<Case> cases = {
        {link, GENERIC_READ | GENERIC_WRITE, sim::Token::System, STATUS_SUCCESS},
        {link, GENERIC_READ | GENERIC_WRITE, sim::Token::Administrator, STATUS_SUCCESS},
        {link, GENERIC_READ | GENERIC_WRITE, sim::Token::User, STATUS_ACCESS_DENIED},
        {link, GENERIC_READ, sim::Token::User, STATUS_ACCESS_DENIED},
        {link, FILE_READ_DATA, sim::Token::User, STATUS_ACCESS_DENIED},
        {device, GENERIC_READ | GENERIC_WRITE, sim::Token::User, STATUS_ACCESS_DENIED},
        {device, GENERIC_READ | GENERIC_WRITE, sim::Token::System, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.name.begin(), c.name.end()) << " token "
                                        << static_cast<int>(c.token));
        HANDLE handle = nullptr;
        EXPECT_EQ(sim::ClientOpen(c.name, c.access, c.token, &handle), c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(sim::ClientClose(handle), STATUS_SUCCESS);
        }
    }
    // An ordinary user's refused open does not take the records away.
    QueueRecordOfLength(50);
    EXPECT_EQ(Drain().size(), 1u);
}

// Opening for read alone succeeds, but the control code demands read and write access, so the
// request is refused on this handle. The unchanged poll time and the record still queued show that
// the refusal has no effect on the driver's state.
TEST_F(RegistryMonitorTest, PollNeedsReadAndWriteAccess) {
    HANDLE readOnly = nullptr;
    ASSERT_EQ(sim::ClientOpen(QUORVEL_REGISTRY_LINK_NAME, GENERIC_READ, sim::Token::Administrator,
                              &readOnly),
              STATUS_SUCCESS);
    QueueRecordOfLength(50);
    const ULONG before = LoadLastPollTime(Extension());
    // Moves the clock so that a mark made by the refused request would differ from the saved one.
    sim::ClockAdvanceSeconds(2);
    ULONG_PTR information = 0xdeadbeef;
    EXPECT_EQ(sim::ClientDeviceIoControl(readOnly, IOCTL_QUORVEL_GET_REGEVENTS, nullptr, 0, buffer_,
                                         4096, &information),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(LoadLastPollTime(Extension()), before);
    EXPECT_EQ(QueuedEntries(), 1u);
    EXPECT_EQ(sim::ClientClose(readOnly), STATUS_SUCCESS);
    Drain();
}

}  // namespace
}  // namespace quorvel::regtest
