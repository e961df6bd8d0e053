// ZwQueryInformationProcess, image file name class: the size probe, the
// answer block, the errors, and a name that changes between two passes.
#include <cstring>

#include "sim/processes/ProcessTestSupport.h"

namespace quorvel::simtest {
namespace {

using sim::ps::CreateProcess;

constexpr unsigned char kFill = 0xA5;
constexpr ULONG kHeader = sizeof(UNICODE_STRING);

NTSTATUS Query(HANDLE handle, void* buffer, ULONG length, ULONG* returnLength) {
    return QueryRoutine()(handle, ProcessImageFileName, buffer, length, returnLength);
}

bool AllFill(const std::vector<unsigned char>& bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] != kFill) {
            return false;
        }
    }
    return true;
}

TEST_F(ProcessManagerTest, TheHeaderIsThePlatformsCountedString) {
    EXPECT_EQ(kHeader, sizeof(void*) == 4 ? 8u : 16u);
    const ULONG id = CreateProcess(4, kNotepad);
    ProcessHandle handle(id);
    ULONG needed = 0;
    ASSERT_EQ(Query(handle.Get(), nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
    // 52 characters and their NUL behind the header.
#if defined(QUORVEL_I386)
    EXPECT_EQ(needed, 8u + 106u);
#else
    EXPECT_EQ(needed, kHeader + 106u);
#endif
}

TEST_F(ProcessManagerTest, TheAnswerIsAHeaderFollowedByTheCharactersInOneBlock) {
    const std::u16string cases[] = {
        u"",
        kNotepad,
        u"\\Device\\HarddiskVolume2\\" + std::u16string(600 - 24, u'p'),
        std::u16string(sim::ps::kMaxImageFileNameLength, u'm'),
    };
    for (const std::u16string& name : cases) {
        SCOPED_TRACE(testing::Message() << name.size() << " characters");
        const ULONG id = CreateProcess(4, name);
        ASSERT_NE(id, 0u);
        ProcessHandle handle(id);
        ASSERT_EQ(handle.Status(), STATUS_SUCCESS);
        const ULONG characterBytes = name.empty() ? 0 : static_cast<ULONG>(2 * name.size() + 2);
        const ULONG needed = kHeader + characterBytes;

        // The probe: no buffer, the size needed.
        ULONG returned = 0;
        EXPECT_EQ(Query(handle.Get(), nullptr, 0, &returned), STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(returned, needed);

        // One byte short: the size again, and nothing written.
        std::vector<unsigned char> block(needed + 64, kFill);
        returned = 0;
        EXPECT_EQ(Query(handle.Get(), block.data(), needed - 1, &returned),
                  STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(returned, needed);
        EXPECT_TRUE(AllFill(block, 0));

        // More than enough: the answer, and nothing written past it.
        returned = 0;
        ASSERT_EQ(Query(handle.Get(), block.data(), static_cast<ULONG>(block.size()), &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, needed);
        EXPECT_TRUE(AllFill(block, needed));

        UNICODE_STRING header;
        std::memcpy(&header, block.data(), sizeof(header));
        EXPECT_EQ(header.Length, 2 * name.size());
        if (name.empty()) {
            EXPECT_EQ(header.MaximumLength, 0);
            EXPECT_EQ(header.Buffer, nullptr);
        } else {
            EXPECT_EQ(header.MaximumLength, header.Length + 2);
            EXPECT_EQ(reinterpret_cast<unsigned char*>(header.Buffer), block.data() + kHeader);
            EXPECT_EQ(std::u16string(header.Buffer, name.size()), name);
            EXPECT_EQ(header.Buffer[name.size()], u'\0');
        }

        // Exactly enough, and the size report is optional.
        std::vector<unsigned char> exact(needed, kFill);
        EXPECT_EQ(Query(handle.Get(), exact.data(), needed, nullptr), STATUS_SUCCESS);
        std::memcpy(&header, exact.data(), sizeof(header));
        EXPECT_EQ(header.Length, 2 * name.size());
    }
}

TEST_F(ProcessManagerTest, BadQueriesFailWithTheKernelsStatuses) {
    const ULONG id = CreateProcess(4, kNotepad);
    ProcessHandle live(id);
    HANDLE closed = nullptr;
    {
        ProcessHandle gone(id);
        closed = gone.Get();
    }
    UNICODE_STRING eventName;
    RtlInitUnicodeString(&eventName, u"\\BaseNamedObjects\\SimProcessTestEvent");
    HANDLE eventHandle = nullptr;
    ASSERT_NE(IoCreateNotificationEvent(&eventName, &eventHandle), nullptr);

    struct Case {
        const char* what;
        HANDLE handle;
        ULONG informationClass;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"basic information class", live.Get(), 0, STATUS_INVALID_INFO_CLASS},
        {"class 26", live.Get(), 26, STATUS_INVALID_INFO_CLASS},
        {"class 28", live.Get(), 28, STATUS_INVALID_INFO_CLASS},
        {"null handle", nullptr, ProcessImageFileName, STATUS_INVALID_HANDLE},
        {"made-up handle", reinterpret_cast<HANDLE>(0x7770), ProcessImageFileName,
         STATUS_INVALID_HANDLE},
        {"closed handle", closed, ProcessImageFileName, STATUS_INVALID_HANDLE},
        {"event handle", eventHandle, ProcessImageFileName, STATUS_OBJECT_TYPE_MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> block(4096, kFill);
        ULONG returned = 0x12345678;
        EXPECT_EQ(QueryRoutine()(c.handle, c.informationClass, block.data(),
                                 static_cast<ULONG>(block.size()), &returned),
                  c.expected);
        EXPECT_EQ(returned, 0x12345678u);
        EXPECT_TRUE(AllFill(block, 0));
    }
    EXPECT_EQ(ZwClose(eventHandle), STATUS_SUCCESS);
}

TEST_F(ProcessManagerTest, TheCurrentProcessHandleNamesTheAttachedProcess) {
    const ULONG id = CreateProcess(4, kNotepad);
    const HANDLE current = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));
    ULONG returned = 0;
    EXPECT_EQ(Query(current, nullptr, 0, &returned), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(returned, kHeader);  // System, with its empty name

    sim::AttachToProcess attach(id);
    EXPECT_EQ(Query(current, nullptr, 0, &returned), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(returned, sim::ps::ImageFileNameAnswerSize(kNotepad.size()));
}

// The driver-style two passes, with the hook changing the name as the second
// pass begins.
struct PassCase {
    const char* what;
    std::u16string secondName;
    NTSTATUS secondStatus;
};

TEST_F(ProcessManagerTest, TheHookRunsAtTheStartOfEachQueryAndCanChangeTheName) {
    const PassCase cases[] = {
        {"unchanged", kNotepad, STATUS_SUCCESS},
        {"grown by one character", kNotepad + u"x", STATUS_INFO_LENGTH_MISMATCH},
        {"shrunk", u"\\Device\\HarddiskVolume2\\a.exe", STATUS_SUCCESS},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ULONG id = CreateProcess(4, kNotepad);
        std::vector<std::pair<ULONG, ULONG>> seen;
        sim::ps::SetQueryHook([&](ULONG processId, ULONG length) {
            seen.emplace_back(processId, length);
            if (length != 0) {
                EXPECT_EQ(sim::ps::SetImageFileName(processId, c.secondName), STATUS_SUCCESS);
            }
        });
        ProcessHandle handle(id);
        ULONG needed = 0;
        ASSERT_EQ(Query(handle.Get(), nullptr, 0, &needed), STATUS_INFO_LENGTH_MISMATCH);
        EXPECT_EQ(needed, sim::ps::ImageFileNameAnswerSize(kNotepad.size()));

        std::vector<unsigned char> block(needed, kFill);
        ULONG returned = 0;
        EXPECT_EQ(Query(handle.Get(), block.data(), needed, &returned), c.secondStatus);
        // The size reported is that of the name as the second pass found it.
        EXPECT_EQ(returned, sim::ps::ImageFileNameAnswerSize(c.secondName.size()));
        if (NT_SUCCESS(c.secondStatus)) {
            UNICODE_STRING header;
            std::memcpy(&header, block.data(), sizeof(header));
            EXPECT_EQ(std::u16string(header.Buffer, header.Length / 2), c.secondName);
        } else {
            EXPECT_TRUE(AllFill(block, 0));
        }
        const std::vector<std::pair<ULONG, ULONG>> expected = {{id, 0}, {id, needed}};
        EXPECT_EQ(seen, expected);
        sim::ps::SetQueryHook({});
    }
}

TEST_F(ProcessManagerTest, ANameChangedByTheHookReachesADriversSecondPass) {
    LoadRecorder();
    const std::u16string renamed = u"\\Device\\HarddiskVolume2\\Tools\\a.exe";
    sim::ps::SetQueryHook([&](ULONG processId, ULONG length) {
        if (length == 0) {
            EXPECT_EQ(sim::ps::SetImageFileName(processId, renamed), STATUS_SUCCESS);
        }
    });
    const ULONG id = CreateProcess(4, kNotepad);
    sim::ps::SetQueryHook({});
    ASSERT_EQ(sim::ps::ExitProcess(id), STATUS_SUCCESS);

    const std::vector<NotifyCall> calls = TakeNotifyCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ImageFileName, renamed);
    EXPECT_EQ(calls[1].ImageFileName, renamed);
    EXPECT_EQ(sim::ps::SetImageFileName(id, renamed), STATUS_INVALID_CID);
}

}  // namespace
}  // namespace quorvel::simtest
