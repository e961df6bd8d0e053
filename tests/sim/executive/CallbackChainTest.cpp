// Registrations: registry callbacks run in registration order until one
// fails; process notify routines are limited to eight; removing either waits
// for the calls in progress.
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sim/testing.h"
#include "sim/SimTest.h"

namespace quorvel::simtest {
namespace {

using CallbacksTest = SimTest;

// Log shared by the callbacks of one test, written under Lock. LastClass starts at -1, which is no
// notification class, so a call that never came cannot pass for a recorded one.
struct Recorder {
    std::mutex Lock;
    std::vector<int> Calls;
    LONG LastClass = -1;
    PVOID LastArgument = nullptr;
};

// The context of one registration. RecordingCallback follows this pointer on each call, so the
// object and its Recorder must live until the registration is removed.
struct Callback {
    Recorder* Record;
    int Id;
    NTSTATUS Answer;
};

// argument1 carries the notification class in the pointer value itself, hence the cast through
// LONG_PTR instead of a dereference. LastClass and LastArgument are overwritten each time, so they
// hold what the last callback to run was given.
NTSTATUS NTAPI RecordingCallback(PVOID context, PVOID argument1, PVOID argument2) {
    auto* callback = static_cast<Callback*>(context);
    std::lock_guard lock(callback->Record->Lock);
    callback->Record->Calls.push_back(callback->Id);
    callback->Record->LastClass = static_cast<LONG>(reinterpret_cast<LONG_PTR>(argument1));
    callback->Record->LastArgument = argument2;
    return callback->Answer;
}

TEST_F(CallbacksTest, RegistryCallbacksRunInOrderUntilOneFails) {
    Recorder record;
    Callback callbacks[] = {{&record, 1, STATUS_SUCCESS},
                            {&record, 2, STATUS_ACCESS_DENIED},
                            {&record, 3, STATUS_SUCCESS}};
    LARGE_INTEGER cookies[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(CmRegisterCallback(RecordingCallback, &callbacks[i], &cookies[i]),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(sim::RegisteredRegistryCallbacks(), 3u);
    // All three registrations share one function, so only the cookie can tell them apart on
    // removal.
    EXPECT_NE(cookies[0].QuadPart, cookies[1].QuadPart);

    int argument = 0;
    // Callback 2 answers with a failure: that status becomes the result of the whole call and
    // callback 3 is not reached, which leaves 1 and 2 in Calls.
    EXPECT_EQ(sim::test::CallRegistryCallbacks(RegNtPreSetValueKey, &argument),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(record.Calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(record.LastClass, RegNtPreSetValueKey);
    EXPECT_EQ(record.LastArgument, &argument);

    record.Calls.clear();
    // With the failing callback gone the walk gets from 1 to 3. Its cookie is spent, and using it
    // again must fail and not take out a neighbour.
    EXPECT_EQ(CmUnRegisterCallback(cookies[1]), STATUS_SUCCESS);
    EXPECT_EQ(CmUnRegisterCallback(cookies[1]), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim::test::CallRegistryCallbacks(RegNtPostDeleteKey, &argument), STATUS_SUCCESS);
    EXPECT_EQ(record.Calls, (std::vector<int>{1, 3}));

    // A later registration comes last.
    Callback fourth{&record, 4, STATUS_SUCCESS};
    LARGE_INTEGER fourthCookie;
    ASSERT_EQ(CmRegisterCallback(RecordingCallback, &fourth, &fourthCookie), STATUS_SUCCESS);
    record.Calls.clear();
    sim::test::CallRegistryCallbacks(RegNtPreDeleteKey, &argument);
    EXPECT_EQ(record.Calls, (std::vector<int>{1, 3, 4}));
    // The contexts are locals of this test, so the registrations must go before it returns.
    for (LARGE_INTEGER cookie : {cookies[0], cookies[2], fourthCookie}) {
        EXPECT_EQ(CmUnRegisterCallback(cookie), STATUS_SUCCESS);
    }
    EXPECT_EQ(sim::RegisteredRegistryCallbacks(), 0u);
}

// A routine that stays inside its call until the test lets it go.
struct Gate {
    std::atomic<bool> Entered{false};
    std::atomic<bool> Open{false};
    // Set by the remover once the removal has returned; the routine copies it to
    // RemovedWhileInside just before leaving.
    std::atomic<bool> Removed{false};
    std::atomic<bool> RemovedWhileInside{false};
    std::atomic<int> Calls{0};
};
// A global, because a process notify routine gets no context through which a gate could be passed.
Gate* g_gate = nullptr;

void PassGate() {
    g_gate->Calls++;
    g_gate->Entered = true;
    while (!g_gate->Open) std::this_thread::yield();
    // Read after the gate opens but still inside the call: true here means that a removal returned
    // while its routine was running.
    g_gate->RemovedWhileInside = g_gate->Removed.load();
}

NTSTATUS NTAPI GatedCallback(PVOID, PVOID, PVOID) {
    PassGate();
    return STATUS_SUCCESS;
}

VOID NTAPI GatedNotify(HANDLE, HANDLE, BOOLEAN) { PassGate(); }

// One kind of registration, reduced to three steps so that the same test covers both kinds. The
// members are plain function pointers, so the lambdas cannot capture and hand the cookie on
// through g_cookie.
struct Source {
    const char* What;
    void (*Add)();
    void (*Call)();
    void (*Remove)();
};

LARGE_INTEGER g_cookie;

const Source kSources[] = {
    {"RegistryCallback",
     [] { ASSERT_EQ(CmRegisterCallback(GatedCallback, nullptr, &g_cookie), STATUS_SUCCESS); },
     [] { sim::test::CallRegistryCallbacks(RegNtPreDeleteKey, nullptr); },
     [] { EXPECT_EQ(CmUnRegisterCallback(g_cookie), STATUS_SUCCESS); }},
    {"ProcessNotifyRoutine",
     [] { ASSERT_EQ(PsSetCreateProcessNotifyRoutine(GatedNotify, FALSE), STATUS_SUCCESS); },
     [] { sim::test::CallProcessNotifyRoutines(nullptr, nullptr, TRUE); },
     [] { EXPECT_EQ(PsSetCreateProcessNotifyRoutine(GatedNotify, TRUE), STATUS_SUCCESS); }},
};

class RemovalTest : public SimTest, public ::testing::WithParamInterface<Source> {};

TEST_P(RemovalTest, WaitsForTheCallInProgress) {
    const Source& source = GetParam();
    Gate gate;
    g_gate = &gate;
    source.Add();
    // The call must be inside the routine before the removal starts; otherwise the removal could
    // finish first and there would be nothing to wait for.
    std::thread caller([&] { source.Call(); });
    while (!gate.Entered) std::this_thread::yield();
    // Removal blocks until the routine leaves, and it is this test's thread that opens the gate,
    // so removing from here would deadlock.
    std::thread remover([&] {
        source.Remove();
        gate.Removed = true;
    });
    // Long enough for a removal that does not wait to be over.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(gate.Removed.load());
    // The gate must open before the joins, since neither thread can end while it is shut.
    gate.Open = true;
    caller.join();
    remover.join();
    EXPECT_FALSE(gate.RemovedWhileInside.load());
    EXPECT_TRUE(gate.Removed.load());
    // The gate is still open, so a routine wrongly called after its removal would return and raise
    // Calls to 2 instead of hanging the test.
    source.Call();
    EXPECT_EQ(gate.Calls.load(), 1) << "called after its removal";
    g_gate = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Sources, RemovalTest, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<Source>& info) {
                             return std::string(info.param.What);
                         });

// One counter for each of the eight routines that fit and a ninth for the one that is refused.
std::atomic<int> g_notified[9];

// Each N gives a function with its own address, which is what a removal names. It counts only when
// parent 8, process 12 and TRUE arrive in that order, so swapped ids would leave the counter at 0.
template <int N>
VOID NTAPI CountingNotify(HANDLE parentId, HANDLE processId, BOOLEAN create) {
    if (parentId == reinterpret_cast<HANDLE>(8) && processId == reinterpret_cast<HANDLE>(12) &&
        create == TRUE) {
        g_notified[N]++;
    }
}

TEST_F(CallbacksTest, AtMostEightProcessNotifyRoutines) {
    PCREATE_PROCESS_NOTIFY_ROUTINE routines[] = {
        CountingNotify<0>, CountingNotify<1>, CountingNotify<2>, CountingNotify<3>,
        CountingNotify<4>, CountingNotify<5>, CountingNotify<6>, CountingNotify<7>};
    for (auto routine : routines) {
        ASSERT_EQ(PsSetCreateProcessNotifyRoutine(routine, FALSE), STATUS_SUCCESS);
    }
    // The ninth is refused, and the failed removal that follows shows that the refusal left
    // nothing registered.
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(CountingNotify<8>, FALSE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(CountingNotify<8>, TRUE), STATUS_PROCEDURE_NOT_FOUND);
    EXPECT_EQ(sim::RegisteredProcessNotifyRoutines(), 8u);

    sim::test::CallProcessNotifyRoutines(reinterpret_cast<HANDLE>(8), reinterpret_cast<HANDLE>(12),
                                         TRUE);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(g_notified[i].load(), 1) << i;
    EXPECT_EQ(g_notified[8].load(), 0);

    for (auto routine : routines) {
        EXPECT_EQ(PsSetCreateProcessNotifyRoutine(routine, TRUE), STATUS_SUCCESS);
    }
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(routines[0], TRUE), STATUS_PROCEDURE_NOT_FOUND);
    EXPECT_EQ(sim::RegisteredProcessNotifyRoutines(), 0u);
}

// The bytes in blocks now allocated from the C library's heap. A freed block leaves this count
// even if its memory is not returned to the system.
size_t HostBytesInUse() { return mallinfo2().uordblks; }

VOID NTAPI SilentNotify(HANDLE, HANDLE, BOOLEAN) {}
NTSTATUS NTAPI SilentCallback(PVOID, PVOID, PVOID) { return STATUS_SUCCESS; }

// A registration that goes is freed once no call can hold it: a thousand
// additions and removals keep the host's heap where it was.
TEST_F(CallbacksTest, RemovedRegistrationsAreFreed) {
    // Both chains are walked between adding and removing, so the blocks being freed have been
    // through a call.
    auto cycle = [] {
        LARGE_INTEGER cookie;
        ASSERT_EQ(CmRegisterCallback(SilentCallback, nullptr, &cookie), STATUS_SUCCESS);
        ASSERT_EQ(PsSetCreateProcessNotifyRoutine(SilentNotify, FALSE), STATUS_SUCCESS);
        sim::test::CallRegistryCallbacks(RegNtPreDeleteKey, nullptr);
        sim::test::CallProcessNotifyRoutines(nullptr, nullptr, TRUE);
        ASSERT_EQ(CmUnRegisterCallback(cookie), STATUS_SUCCESS);
        ASSERT_EQ(PsSetCreateProcessNotifyRoutine(SilentNotify, TRUE), STATUS_SUCCESS);
    };
    for (int i = 0; i < 50; ++i) cycle();  // the chains' own first growth
    const size_t before = HostBytesInUse();
    for (int i = 0; i < 1000; ++i) cycle();
    const size_t after = HostBytesInUse();
    // A leak of only 8 bytes per cycle would come to 8000 bytes, well past the 4096 allowed for
    // unrelated noise.
    EXPECT_LT(after, before + 4096) << "grew by " << (after - before) << " bytes in 1000 cycles";
}

std::atomic<uint64_t> g_churnCalls{0};
std::atomic<uint64_t> g_churnStrangers{0};  // calls that saw another context

NTSTATUS NTAPI ChurnCallback(PVOID context, PVOID, PVOID) {
    // Reads the registration's own context, which lives as long as it does.
    ++g_churnCalls;
    if (*static_cast<const int*>(context) != 7) ++g_churnStrangers;
    return STATUS_SUCCESS;
}

// Callers walk the chain while registrations come and go around them; a
// block freed under a walker is what the sanitizer builds would catch.
TEST_F(CallbacksTest, RegistrationsComeAndGoUnderConcurrentCalls) {
    static const int kContext = 7;
    // Stays registered throughout, so the callers have something to call before the churn begins;
    // without it the wait for the first call would never end.
    LARGE_INTEGER steady;
    ASSERT_EQ(CmRegisterCallback(ChurnCallback, const_cast<int*>(&kContext), &steady),
              STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] {
            while (!stop) sim::test::CallRegistryCallbacks(RegNtPreDeleteKey, nullptr);
        });
    }
    // The churn starts once the callers are walking, however busy the machine.
    while (g_churnCalls.load() == 0) std::this_thread::yield();
    // With two at a time behind the steady one, the first removal takes a registration from the
    // middle of the chain and the second takes the last.
    for (int i = 0; i < 2000; ++i) {
        LARGE_INTEGER cookies[2];
        for (LARGE_INTEGER& cookie : cookies) {
            ASSERT_EQ(CmRegisterCallback(ChurnCallback, const_cast<int*>(&kContext), &cookie),
                      STATUS_SUCCESS);
        }
        for (LARGE_INTEGER& cookie : cookies)
            ASSERT_EQ(CmUnRegisterCallback(cookie), STATUS_SUCCESS);
    }
    stop = true;
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(CmUnRegisterCallback(steady), STATUS_SUCCESS);
    EXPECT_GT(g_churnCalls.load(), 0u);
    // Every registration passes the address of the same 7, so any other value means that a call
    // read a wrong or stale context.
    EXPECT_EQ(g_churnStrangers.load(), 0u) << "a call saw another registration's context";
}

}  // namespace
}  // namespace quorvel::simtest
