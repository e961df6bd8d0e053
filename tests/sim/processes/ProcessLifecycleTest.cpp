// Starting and ending processes: identifiers, the notify routines' order,
// thread and process context, and the process object's lifetime.
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "sim/processes/ProcessTestSupport.h"

namespace quorvel::simtest {
namespace {

using sim::ps::CreateProcess;
using sim::ps::ExitProcess;
using sim::ps::ProcessExists;

TEST_F(ProcessManagerTest, SystemExistsFromTheStartWithAnEmptyNameAndNeverEnds) {
    EXPECT_TRUE(ProcessExists(4));
    PEPROCESS system = nullptr;
    ASSERT_EQ(PsLookupProcessByProcessId(AsHandle(4), &system), STATUS_SUCCESS);
    EXPECT_NE(system, nullptr);
    ObfDereferenceObject(system);

    std::u16string name = u"not read";
    EXPECT_EQ(QueryImageFileName(4, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, u"");

    EXPECT_EQ(ExitProcess(4), STATUS_ACCESS_DENIED);
    EXPECT_TRUE(ProcessExists(4));
}

TEST_F(ProcessManagerTest, NewProcessesGetDistinctIdentifiersInStepsOfFour) {
    std::set<ULONG> ids;
    for (int i = 0; i < 50; ++i) {
        const ULONG id = CreateProcess(4, kNotepad);
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, 4u);
        EXPECT_EQ(id % 4, 0u);
        EXPECT_TRUE(ProcessExists(id));
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50u);

    // An identifier asked for is honoured, and later automatic ones avoid it.
    const ULONG chosen = *ids.rbegin() + 8;
    EXPECT_EQ(CreateProcess(4, kNotepad, chosen), chosen);
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(CreateProcess(4, kNotepad), chosen);
    }
}

TEST_F(ProcessManagerTest, BadStartRequestsFailWithoutAnyNotification) {
    LoadRecorder();
    const ULONG taken = CreateProcess(4, kNotepad);
    TakeNotifyCalls();

    struct Case {
        const char* what;
        ULONG processId;
        std::u16string name;
    };
    const Case cases[] = {
        {"identifier in use", taken, kNotepad},
        {"System's identifier", 4, kNotepad},
        {"identifier not a multiple of 4", 1002, kNotepad},
        {"name too long", 0, std::u16string(sim::ps::kMaxImageFileNameLength + 1, u'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CreateProcess(4, c.name, c.processId), 0u);
        EXPECT_TRUE(TakeNotifyCalls().empty());
    }
    EXPECT_EQ(sim::ps::SetImageFileName(taken,
                                        std::u16string(sim::ps::kMaxImageFileNameLength + 1, u'a')),
              STATUS_INVALID_PARAMETER);

    // The longest name is still a name.
    const std::u16string longest(sim::ps::kMaxImageFileNameLength, u'x');
    const ULONG id = CreateProcess(4, longest);
    ASSERT_NE(id, 0u);
    std::u16string name;
    EXPECT_EQ(QueryImageFileName(id, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, longest);
}

TEST_F(ProcessManagerTest, NotifyRoutinesRunInTheCallingThreadWhileTheProcessExists) {
    LoadRecorder();
    const ULONG parent = CreateProcess(4, kExplorer);
    ULONG child = 0;
    {
        // The creator's thread runs in the creator's process.
        sim::AttachToProcess attach(parent);
        child = CreateProcess(parent, kNotepad);
    }
    ASSERT_NE(child, 0u);
    ASSERT_EQ(ExitProcess(child), STATUS_SUCCESS);
    EXPECT_EQ(sim::CurrentProcessId(), 4u);

    const std::vector<NotifyCall> calls = TakeNotifyCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].ProcessId, parent);

    const NotifyCall& start = calls[1];
    EXPECT_EQ(start.ParentId, parent);
    EXPECT_EQ(start.ProcessId, child);
    EXPECT_TRUE(start.Create);
    EXPECT_EQ(start.Thread, std::this_thread::get_id());
    EXPECT_EQ(start.CurrentProcess, parent);
    EXPECT_EQ(start.LookupStatus, STATUS_SUCCESS);
    EXPECT_EQ(start.NameStatus, STATUS_SUCCESS);
    EXPECT_EQ(start.ImageFileName, kNotepad);

    // The end is announced in the ending process's own context, and the
    // object can still be looked up, opened and queried.
    const NotifyCall& end = calls[2];
    EXPECT_EQ(end.ParentId, parent);
    EXPECT_EQ(end.ProcessId, child);
    EXPECT_FALSE(end.Create);
    EXPECT_EQ(end.Thread, std::this_thread::get_id());
    EXPECT_EQ(end.CurrentProcess, child);
    EXPECT_EQ(end.LookupStatus, STATUS_SUCCESS);
    EXPECT_EQ(end.NameStatus, STATUS_SUCCESS);
    EXPECT_EQ(end.ImageFileName, kNotepad);

    // Afterwards the identifier names nothing.
    EXPECT_FALSE(ProcessExists(child));
    PEPROCESS process = nullptr;
    EXPECT_EQ(PsLookupProcessByProcessId(AsHandle(child), &process), STATUS_INVALID_CID);
    EXPECT_EQ(ExitProcess(child), STATUS_INVALID_CID);
    EXPECT_TRUE(TakeNotifyCalls().empty());
}

TEST_F(ProcessManagerTest, AReferencedObjectOutlivesItsProcess) {
    const ULONG id = CreateProcess(4, kNotepad);
    PEPROCESS held = nullptr;
    ASSERT_EQ(PsLookupProcessByProcessId(AsHandle(id), &held), STATUS_SUCCESS);
    ProcessHandle handle(id);
    ASSERT_EQ(handle.Status(), STATUS_SUCCESS);

    ASSERT_EQ(ExitProcess(id), STATUS_SUCCESS);
    PEPROCESS again = nullptr;
    EXPECT_EQ(PsLookupProcessByProcessId(AsHandle(id), &again), STATUS_INVALID_CID);

    // The handle and the reference still reach the ended process's object.
    std::vector<unsigned char> answer(sim::ps::ImageFileNameAnswerSize(kNotepad.size()));
    ULONG returned = 0;
    ASSERT_EQ(QueryRoutine()(handle.Get(), ProcessImageFileName, answer.data(),
                             static_cast<ULONG>(answer.size()), &returned),
              STATUS_SUCCESS);
    UNICODE_STRING header;
    std::memcpy(&header, answer.data(), sizeof(header));
    EXPECT_EQ(std::u16string(header.Buffer, header.Length / 2), kNotepad);

    HANDLE second = nullptr;
    ASSERT_EQ(ObOpenObjectByPointer(held, 0, nullptr, 0, nullptr, KernelMode, &second),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(second), STATUS_SUCCESS);
    ObfDereferenceObject(held);
}

TEST_F(ProcessManagerTest, AProcessEndsOnlyAfterItsStartHasBeenAnnounced) {
    static constexpr ULONG kId = 1000;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    RecorderOptions options;
    options.During = [&](bool create, ULONG processId) {
        if (create && processId == kId) {
            entered.set_value();
            released.wait();
        }
    };
    SetRecorderOptions(options);
    LoadRecorder();

    std::thread creator([] { EXPECT_EQ(CreateProcess(4, kNotepad, kId), kId); });
    entered.get_future().wait();
    NTSTATUS exitStatus = STATUS_UNSUCCESSFUL;
    std::thread ender([&] { exitStatus = ExitProcess(kId); });
    // Give the ender the chance to overtake; the order below must hold anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
    creator.join();
    ender.join();

    EXPECT_EQ(exitStatus, STATUS_SUCCESS);
    const std::vector<NotifyCall> calls = TakeNotifyCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].Create);
    EXPECT_FALSE(calls[1].Create);
}

TEST_F(ProcessManagerTest, AProcessEndsOnceWhenTwoThreadsEndIt) {
    const ULONG id = CreateProcess(4, kNotepad);
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    RecorderOptions options;
    options.During = [&](bool create, ULONG processId) {
        if (!create && processId == id) {
            entered.set_value();
            released.wait();
        }
    };
    SetRecorderOptions(options);
    LoadRecorder();

    NTSTATUS firstStatus = STATUS_UNSUCCESSFUL;
    std::thread first([&] { firstStatus = ExitProcess(id); });
    entered.get_future().wait();
    // While the first end is being announced, the process is still there.
    EXPECT_TRUE(ProcessExists(id));
    EXPECT_EQ(ExitProcess(id), STATUS_PROCESS_IS_TERMINATING);
    release.set_value();
    first.join();

    EXPECT_EQ(firstStatus, STATUS_SUCCESS);
    EXPECT_EQ(ExitProcess(id), STATUS_INVALID_CID);
    const std::vector<NotifyCall> calls = TakeNotifyCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].Create);
}

TEST_F(ProcessManagerTest, ResetKernelLeavesOnlySystemAndStartsIdentifiersAfresh) {
    const ULONG first = CreateProcess(4, kNotepad);
    const ULONG second = CreateProcess(first, kExplorer);
    sim::ps::SetQueryHook([](ULONG, ULONG) { ADD_FAILURE() << "hook survived the reset"; });

    sim::ResetKernel();

    EXPECT_TRUE(ProcessExists(4));
    EXPECT_FALSE(ProcessExists(first));
    EXPECT_FALSE(ProcessExists(second));
    std::u16string name;
    EXPECT_EQ(QueryImageFileName(4, &name), STATUS_SUCCESS);
    EXPECT_EQ(CreateProcess(4, kNotepad), first);
}

}  // namespace
}  // namespace quorvel::simtest
