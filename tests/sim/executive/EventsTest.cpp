// Named notification events: a pulse (set, then clear at once) releases
// every client waiting at that moment; the event is created signalled, opened
// when it exists, and goes with its last handle.
#include <thread>
#include <vector>

#include "sim/SimTest.h"

namespace quorvel::simtest {
namespace {

using EventsTest = SimTest;

// The waits, the pulse and the unload run through the echo driver, from the client's side only.
TEST_F(EventsTest, PulseReleasesEveryWaitingClient) {
    sim::Driver* driver = LoadEcho();
    HANDLE control = OpenEcho();
    HANDLE event = nullptr;
    ASSERT_EQ(sim::ClientOpenEvent(ECHO_EVENT_NAME, &event), STATUS_SUCCESS);

    constexpr int kWaiters = 3;
    // Starts as a failure, so a waiter that never stored its result cannot pass. Each thread
    // writes its own element and the vector is not resized, so no lock is needed.
    std::vector<NTSTATUS> results(kWaiters, STATUS_UNSUCCESSFUL);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] { results[i] = sim::ClientWaitEvent(event, 60'000); });
    }
    while (sim::ClientEventWaiters(event) != kWaiters) std::this_thread::yield();
    // All three waiters are counted by now. A pulse leaves the event clear, so one sent earlier
    // would miss any client not yet waiting, which would then sit until its timeout.
    EXPECT_EQ(
        sim::ClientDeviceIoControl(control, IOCTL_ECHO_PULSE, nullptr, 0, nullptr, 0, nullptr),
        STATUS_SUCCESS);
    for (std::thread& waiter : waiters) waiter.join();
    for (NTSTATUS result : results) EXPECT_EQ(result, STATUS_SUCCESS);
    // The pulse left the event clear.
    EXPECT_EQ(sim::ClientWaitEvent(event, 0), STATUS_TIMEOUT);

    // Both client handles are closed before the unload, which must then report no leftovers.
    sim::ClientClose(event);
    sim::ClientClose(control);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

TEST_F(EventsTest, CreatedSignalledOpenedWhenPresentGoneWithTheLastHandle) {
    UNICODE_STRING name = Counted(u"\\BaseNamedObjects\\QuorvelSimProbe");
    HANDLE first = nullptr;
    // The caller gets both the object and a handle; the handle keeps the object alive while the
    // pointer is used.
    PKEVENT event = IoCreateNotificationEvent(&name, &first);
    ASSERT_NE(event, nullptr);
    HANDLE client = nullptr;
    // Spelled in lower case on purpose: names are matched without regard to case.
    ASSERT_EQ(sim::ClientOpenEvent(u"\\BaseNamedObjects\\quorvelsimprobe", &client),
              STATUS_SUCCESS);
    // A satisfied wait does not reset a notification event, so it takes the explicit clear to make
    // the next wait time out.
    EXPECT_EQ(sim::ClientWaitEvent(client, 0), STATUS_SUCCESS);
    KeClearEvent(event);
    EXPECT_EQ(sim::ClientWaitEvent(client, 0), STATUS_TIMEOUT);

    HANDLE second = nullptr;
    // The name exists, so this yields the same object under a new handle and leaves its state
    // clear.
    EXPECT_EQ(IoCreateNotificationEvent(&name, &second), event);
    EXPECT_NE(second, first);
    EXPECT_EQ(sim::ClientWaitEvent(client, 0), STATUS_TIMEOUT) << "opening changed the state";
    // The return value is the previous state: 0 for the first set, 1 for the second.
    EXPECT_EQ(KeSetEvent(event, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(event, 0, FALSE), 1);

    // Both kernel handles go, but the client's handle still holds the object, so the name can be
    // opened once more. It disappears only after the two client handles are closed.
    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    HANDLE another = nullptr;
    EXPECT_EQ(sim::ClientOpenEvent(u"\\BaseNamedObjects\\QuorvelSimProbe", &another),
              STATUS_SUCCESS);
    EXPECT_EQ(sim::ClientClose(another), STATUS_SUCCESS);
    EXPECT_EQ(sim::ClientClose(client), STATUS_SUCCESS);
    EXPECT_EQ(sim::ClientOpenEvent(u"\\BaseNamedObjects\\QuorvelSimProbe", &another),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// Splitting the wait lets one thread place a pulse exactly between its start and its end, with no
// race to arrange.
TEST_F(EventsTest, AWaitInTwoHalvesIsReleasedOnlyByASetBetweenThem) {
    UNICODE_STRING name = Counted(u"\\BaseNamedObjects\\QuorvelSimHalves");
    HANDLE kernel = nullptr;
    PKEVENT event = IoCreateNotificationEvent(&name, &kernel);
    ASSERT_NE(event, nullptr);
    HANDLE client = nullptr;
    ASSERT_EQ(sim::ClientOpenEvent(u"\\BaseNamedObjects\\QuorvelSimHalves", &client),
              STATUS_SUCCESS);
    struct Case {
        const char* What;
        bool SignalledBefore;  // the event's state when the wait begins
        bool PulseBetween;     // set and cleared at once between the halves
        NTSTATUS Expected;
    };
    const Case cases[] = {
        {"a pulse between the halves", false, true, STATUS_SUCCESS},
        {"nothing between the halves", false, false, STATUS_TIMEOUT},
        {"signalled when it began", true, false, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Set or cleared explicitly for each case, because the event is created signalled and each
        // case leaves its own state behind.
        if (c.SignalledBefore) {
            KeSetEvent(event, 0, FALSE);
        } else {
            KeClearEvent(event);
        }
        sim::ClientEventWait wait;
        ASSERT_EQ(sim::ClientBeginWaitEvent(client, &wait), STATUS_SUCCESS);
        EXPECT_EQ(sim::ClientBeginWaitEvent(client, &wait), STATUS_INVALID_PARAMETER)
            << "a wait begun twice";
        // A wait begun on a signalled event is satisfied at once and does not count as waiting.
        EXPECT_EQ(sim::ClientEventWaiters(client), c.SignalledBefore ? 0u : 1u);
        if (c.PulseBetween) {
            // The event is clear again when the wait ends, so the success must come from the wait
            // having been released at the set, not from the state found at the end.
            KeSetEvent(event, 0, FALSE);
            KeClearEvent(event);
        }
        EXPECT_EQ(sim::ClientEndWaitEvent(&wait, 0), c.Expected);
        EXPECT_EQ(sim::ClientEventWaiters(client), 0u);
        // Ending uses the wait up even when it timed out; the next case begins with a new one.
        EXPECT_EQ(sim::ClientEndWaitEvent(&wait, 0), STATUS_INVALID_PARAMETER)
            << "a wait ended twice";
    }
    sim::ClientEventWait wait;
    // A handle value that was never opened here; the wait must be refused before it begins.
    EXPECT_EQ(sim::ClientBeginWaitEvent(reinterpret_cast<HANDLE>(0x7FF0), &wait),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(sim::ClientClose(client), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(kernel), STATUS_SUCCESS);
}

// A symbolic link takes the name first. The kernel call can only answer with null, while the
// client's open says why: the object is of another type.
TEST_F(EventsTest, NameHeldByAnotherKindOfObjectYieldsNoEvent) {
    UNICODE_STRING link = Counted(u"\\BaseNamedObjects\\QuorvelSimTaken");
    UNICODE_STRING target = Counted(u"\\Device\\QuorvelSimNowhere");
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    HANDLE handle = nullptr;
    EXPECT_EQ(IoCreateNotificationEvent(&link, &handle), nullptr);
    EXPECT_EQ(sim::ClientOpenEvent(u"\\BaseNamedObjects\\QuorvelSimTaken", &handle),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(sim::ClientWaitEvent(reinterpret_cast<HANDLE>(0x7FF0), 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
}

// Before the Windows subsystem has made "\BaseNamedObjects" (a driver
// started with the system) no event can be made or opened there; once the
// directory exists, the same call succeeds.
TEST_F(EventsTest, NoEventBeforeTheNamedObjectDirectoryExists) {
    UNICODE_STRING name = Counted(u"\\BaseNamedObjects\\QuorvelSimEarly");
    // Must be off before the first attempt, and is switched back on below for the second half of
    // the test.
    sim::SetNamedObjectDirectoryExists(false);
    HANDLE handle = nullptr;
    EXPECT_EQ(IoCreateNotificationEvent(&name, &handle), nullptr);
    EXPECT_EQ(handle, nullptr);
    HANDLE client = nullptr;
    // The path status tells a missing directory from a missing name, which gives
    // STATUS_OBJECT_NAME_NOT_FOUND.
    EXPECT_EQ(sim::ClientOpenEvent(u"\\BaseNamedObjects\\QuorvelSimEarly", &client),
              STATUS_OBJECT_PATH_NOT_FOUND);
    // The other directories are the kernel's own and exist from the start.
    UNICODE_STRING link = Counted(u"\\DosDevices\\QuorvelSimEarly");
    UNICODE_STRING target = Counted(u"\\Device\\QuorvelSimNowhere");
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);

    sim::SetNamedObjectDirectoryExists(true);
    // The same name and handle variable as in the failed attempt, so only the directory has
    // changed.
    ASSERT_NE(IoCreateNotificationEvent(&name, &handle), nullptr);
    EXPECT_EQ(sim::ClientOpenEvent(u"\\BaseNamedObjects\\QuorvelSimEarly", &client),
              STATUS_SUCCESS);
    EXPECT_EQ(sim::ClientClose(client), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

}  // namespace
}  // namespace quorvel::simtest
