// PsLookupProcessByProcessId: referenced objects, the status for an
// identifier that names no process, and references and handles that a driver
// takes and gives back.
#include "sim/processes/ProcessTestSupport.h"

namespace quorvel::simtest {
namespace {

using sim::ps::CreateProcess;
using sim::ps::ExitProcess;

TEST_F(ProcessManagerTest, LookupOfAnIdentifierThatNamesNoProcessFailsWithInvalidCid) {
    const ULONG live = CreateProcess(4, kNotepad);
    const ULONG ended = CreateProcess(4, kNotepad);
    ASSERT_EQ(ExitProcess(ended), STATUS_SUCCESS);

    struct Case {
        const char* what;
        ULONG_PTR id;
    };
    std::vector<Case> cases = {
        {"idle process 0", 0},     {"never used", 0x7ffffffc}, {"ended", ended},
        {"live plus 1", live + 1}, {"live plus 2", live + 2},
    };
    if (sizeof(ULONG_PTR) > 4) {
        // The identifier is the handle-sized word, not its low half.
        cases.push_back(
            {"live plus 2^32", static_cast<ULONG_PTR>(live) + (ULONG_PTR{1} << 16 << 16)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PEPROCESS process = nullptr;
        EXPECT_EQ(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(c.id), &process),
                  STATUS_INVALID_CID);
    }
}

TEST_F(ProcessManagerTest, LookupGivesOneObjectPerProcess) {
    const ULONG first = CreateProcess(4, kNotepad);
    const ULONG second = CreateProcess(4, kNotepad);
    PEPROCESS a = nullptr;
    PEPROCESS b = nullptr;
    PEPROCESS c = nullptr;
    ASSERT_EQ(PsLookupProcessByProcessId(AsHandle(first), &a), STATUS_SUCCESS);
    ASSERT_EQ(PsLookupProcessByProcessId(AsHandle(first), &b), STATUS_SUCCESS);
    ASSERT_EQ(PsLookupProcessByProcessId(AsHandle(second), &c), STATUS_SUCCESS);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    ObfDereferenceObject(a);
    ObfDereferenceObject(b);
    ObfDereferenceObject(c);
}

TEST_F(ProcessManagerTest, ADriverThatLooksUpOpensAndQueriesGivesEverythingBack) {
    LoadRecorder();
    const sim::ObjectCounters before = sim::KernelObjectCounters();
    constexpr int kProcesses = 5;
    for (int i = 0; i < kProcesses; ++i) {
        const ULONG id = CreateProcess(4, kNotepad);
        ASSERT_EQ(ExitProcess(id), STATUS_SUCCESS);
    }
    const sim::ObjectCounters after = sim::KernelObjectCounters();

    const std::vector<NotifyCall> calls = TakeNotifyCalls();
    ASSERT_EQ(calls.size(), 2u * kProcesses);
    for (const NotifyCall& call : calls) {
        EXPECT_EQ(call.NameStatus, STATUS_SUCCESS);
        EXPECT_EQ(call.ImageFileName, kNotepad);
    }
    // One handle per pass, two passes per call, each closed.
    EXPECT_EQ(after.HandlesOpened - before.HandlesOpened, 2 * 2 * kProcesses);
    EXPECT_EQ(after.HandlesClosed - before.HandlesClosed, 2 * 2 * kProcesses);
    // At least the three lookups of each call, each released.
    EXPECT_GE(after.ReferencesTaken - before.ReferencesTaken, 3 * 2 * kProcesses);
    EXPECT_EQ(after.ReferencesTaken - before.ReferencesTaken,
              after.ReferencesReleased - before.ReferencesReleased);
    EXPECT_EQ(UnloadRecorder(), std::vector<std::string>{});
}

TEST_F(ProcessManagerTest, ALookupReferenceCountsAgainstTheDriverThatTookIt) {
    RecorderOptions options;
    options.QueryName = false;
    options.LeakLookupReference = true;
    SetRecorderOptions(options);
    LoadRecorder();
    const ULONG id = CreateProcess(4, kNotepad);
    const std::vector<NotifyCall> calls = TakeNotifyCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].LookupStatus, STATUS_SUCCESS);

    const std::vector<std::string> leftovers = UnloadRecorder();
    ASSERT_EQ(leftovers.size(), 1u);
    EXPECT_NE(leftovers[0].find("reference"), std::string::npos) << leftovers[0];
    EXPECT_EQ(ExitProcess(id), STATUS_SUCCESS);
}

TEST_F(ProcessManagerTest, MisusedProcessRoutinesStopTheVerifier) {
    const ULONG id = CreateProcess(4, kNotepad);
    EXPECT_DEATH(PsLookupProcessByProcessId(AsHandle(id), nullptr),
                 "VERIFIER STOP: invalid parameter: PsLookupProcessByProcessId");
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock = 0;
            KfAcquireSpinLock(&lock);
            PEPROCESS process = nullptr;
            PsLookupProcessByProcessId(AsHandle(id), &process);
        },
        "VERIFIER STOP: called at too high an IRQL: PsLookupProcessByProcessId");
    ProcessHandle handle(id);
    PZW_QUERY_INFORMATION_PROCESS query = QueryRoutine();
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock = 0;
            KfAcquireSpinLock(&lock);
            ULONG needed = 0;
            query(handle.Get(), ProcessImageFileName, nullptr, 0, &needed);
        },
        "VERIFIER STOP: called at too high an IRQL: ZwQueryInformationProcess");
}

}  // namespace
}  // namespace quorvel::simtest
