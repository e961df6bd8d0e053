// What the registered callbacks see: the classes of each operation in their
// order, the records and their fields, refusals, crafted notifications.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/testing.h"
#include "sim/registry/Recorder.h"

namespace quorvel::simtest {
namespace {

using sim::reg::ValueData;

constexpr ULONG kProcess = 1236;
const std::u16string kSoftware = u"\\REGISTRY\\MACHINE\\SOFTWARE";

class CallbackTest : public RegistryTest {
protected:
    void SetUp() override {
        RegistryTest::SetUp();
        Close(Create(kSoftware));
        Recorder::Instance().Clear();
    }
    // A key with one value and one subkey, and no notification recorded.
    HANDLE Populated(const std::u16string& path) {
        HANDLE key = Create(path);
        const ULONG one = 1;
        EXPECT_EQ(sim::reg::SetValue(key, u"Present", REG_DWORD, &one, sizeof one), STATUS_SUCCESS);
        HANDLE sub = nullptr;
        EXPECT_EQ(sim::reg::CreateKey(key, u"Sub", &sub), STATUS_SUCCESS);
        Close(sub);
        Recorder::Instance().Clear();
        return key;
    }
};

TEST_F(CallbackTest, EveryKeyOperationGivesItsPreThenItsPostRecord) {
    static const uint8_t data[] = {0xDE, 0xAD, 0xBE};
    struct Case {
        const char* what;
        std::function<NTSTATUS(HANDLE)> run;
        LONG pre;
        LONG post;
        std::function<void(const Notification&)> checkPre;
        const char16_t* pathAfter = nullptr;  // the key's name in the post record, if changed
    } cases[] = {
        {"set value",
         [](HANDLE k) { return sim::reg::SetValue(k, u"Name", REG_BINARY, data, sizeof data); },
         RegNtPreSetValueKey, RegNtPostSetValueKey,
         [](const Notification& n) {
             EXPECT_EQ(n.ValueName, u"Name");
             EXPECT_EQ(n.Type, ULONG{REG_BINARY});
             EXPECT_EQ(n.TitleIndex, 0u);
             EXPECT_EQ(n.DataSize, sizeof data);
             EXPECT_EQ(n.Data, std::vector<uint8_t>(data, data + sizeof data));
         }},
        {"delete value", [](HANDLE k) { return sim::reg::DeleteValue(k, u"Present"); },
         RegNtPreDeleteValueKey, RegNtPostDeleteValueKey,
         [](const Notification& n) { EXPECT_EQ(n.ValueName, u"Present"); }},
        {"delete missing value", [](HANDLE k) { return sim::reg::DeleteValue(k, u"Absent"); },
         RegNtPreDeleteValueKey, RegNtPostDeleteValueKey,
         [](const Notification& n) { EXPECT_EQ(n.ValueName, u"Absent"); }},
        {"set information",
         [](HANDLE k) { return sim::reg::SetInformationKey(k, KeyWriteTimeInformation); },
         RegNtPreSetInformationKey, RegNtPostSetInformationKey,
         [](const Notification& n) {
             EXPECT_EQ(n.InfoClass, ULONG{KeyWriteTimeInformation});
             EXPECT_EQ(n.DataSize, sizeof(LARGE_INTEGER));
         }},
        {"rename", [](HANDLE k) { return sim::reg::RenameKey(k, u"Renamed"); }, RegNtPreRenameKey,
         RegNtPostRenameKey, [](const Notification& n) { EXPECT_EQ(n.NewName, u"Renamed"); },
         u"\\REGISTRY\\MACHINE\\SOFTWARE\\Renamed"},
        {"enumerate key",
         [](HANDLE k) {
             std::u16string name;
             return sim::reg::EnumerateKey(k, 0, KeyNodeInformation, &name);
         },
         RegNtPreEnumerateKey, RegNtPostEnumerateKey,
         [](const Notification& n) {
             EXPECT_EQ(n.Index, 0u);
             EXPECT_EQ(n.InfoClass, ULONG{KeyNodeInformation});
         }},
        {"enumerate key past the end",
         [](HANDLE k) {
             std::u16string name;
             return sim::reg::EnumerateKey(k, 1, KeyFullInformation, &name);
         },
         RegNtPreEnumerateKey, RegNtPostEnumerateKey,
         [](const Notification& n) { EXPECT_EQ(n.Index, 1u); }},
        {"enumerate value",
         [](HANDLE k) {
             return sim::reg::EnumerateValue(k, 0, KeyValueFullInformation, nullptr, nullptr);
         },
         RegNtPreEnumerateValueKey, RegNtPostEnumerateValueKey,
         [](const Notification& n) { EXPECT_EQ(n.InfoClass, ULONG{KeyValueFullInformation}); }},
        {"query key",
         [](HANDLE k) {
             std::u16string name;
             return sim::reg::QueryKey(k, KeyCachedInformation, &name);
         },
         RegNtPreQueryKey, RegNtPostQueryKey,
         [](const Notification& n) { EXPECT_EQ(n.InfoClass, ULONG{KeyCachedInformation}); }},
        {"query value",
         [](HANDLE k) {
             ValueData value;
             return sim::reg::QueryValue(k, u"present", KeyValuePartialInformation, &value);
         },
         RegNtPreQueryValueKey, RegNtPostQueryValueKey,
         [](const Notification& n) {
             EXPECT_EQ(n.ValueName, u"present");
             EXPECT_EQ(n.InfoClass, ULONG{KeyValuePartialInformation});
         }},
        {"query default value",
         [](HANDLE k) { return sim::reg::QueryValue(k, u"", KeyValueBasicInformation, nullptr); },
         RegNtPreQueryValueKey, RegNtPostQueryValueKey,
         [](const Notification& n) { EXPECT_EQ(n.ValueName, u""); }},
        {"query multiple values",
         [](HANDLE k) {
             std::vector<ValueData> values;
             return sim::reg::QueryMultipleValues(k, {u"Present", u"PRESENT"}, &values);
         },
         RegNtPreQueryMultipleValueKey, RegNtPostQueryMultipleValueKey,
         [](const Notification& n) {
             EXPECT_EQ(n.MultipleNames, (std::vector<std::u16string>{u"Present", u"PRESENT"}));
         }},
        {"delete key with a subkey", [](HANDLE k) { return sim::reg::DeleteKey(k); },
         RegNtPreDeleteKey, RegNtPostDeleteKey, nullptr},
        {"close", [](HANDLE k) { return sim::reg::CloseKey(k); }, RegNtPreKeyHandleClose,
         RegNtPostKeyHandleClose, nullptr},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string path = kSoftware + u"\\Key" + U16(std::to_string(i++));
        HANDLE key = Populated(path);
        const PVOID object = sim::reg::KeyObjectOf(key);
        NTSTATUS status;
        {
            sim::AttachToProcess attach(kProcess);
            status = c.run(key);
        }
        const auto log = Recorder::Instance().Take();
        ASSERT_EQ(log.size(), 2u);
        const Notification& pre = log[0];
        const Notification& post = log[1];
        EXPECT_EQ(pre.Class, c.pre);
        EXPECT_EQ(post.Class, c.post);
        for (const Notification* n : {&pre, &post}) {
            EXPECT_EQ(n->ProcessId, kProcess);
            EXPECT_EQ(n->Object, object);
            EXPECT_EQ(n->SecondNameStatus, STATUS_SUCCESS);
        }
        EXPECT_EQ(pre.KeyPath, path);
        EXPECT_EQ(post.KeyPath, c.pathAfter ? std::u16string(c.pathAfter) : path);
        EXPECT_EQ(post.Status, status);
        EXPECT_EQ(post.PreInformation, pre.Argument);
        EXPECT_EQ(post.PreObject, object);
        if (c.checkPre) c.checkPre(pre);
        if (c.pre != RegNtPreKeyHandleClose) Close(key);
    }
}

TEST_F(CallbackTest, CreateAndOpenReportTheNameAsGivenAndTheKeyObjectThroughOneIndirection) {
    HANDLE machine = Create(u"\\REGISTRY\\MACHINE");
    Close(Create(kSoftware + u"\\Existing"));
    Recorder::Instance().Clear();
    struct Case {
        const char* what;
        bool create;
        bool relative;
        std::u16string name;
        NTSTATUS expected;
        std::u16string path;  // the key's full name on success
    } cases[] = {
        {"absolute create", true, false, u"\\registry\\machine\\Software\\Created", STATUS_SUCCESS,
         kSoftware + u"\\Created"},
        {"relative create", true, true, u"software\\RelativeNew", STATUS_SUCCESS,
         kSoftware + u"\\RelativeNew"},
        {"create of an existing key", true, true, u"SOFTWARE\\EXISTING", STATUS_SUCCESS,
         kSoftware + u"\\Existing"},
        {"absolute open", false, false, kSoftware + u"\\existing", STATUS_SUCCESS,
         kSoftware + u"\\Existing"},
        {"relative open", false, true, u"Software\\Existing", STATUS_SUCCESS,
         kSoftware + u"\\Existing"},
        {"create below a missing key", true, true, u"SOFTWARE\\Missing\\New",
         STATUS_OBJECT_NAME_NOT_FOUND, u""},
        {"open of a missing key", false, false, kSoftware + u"\\Missing",
         STATUS_OBJECT_NAME_NOT_FOUND, u""},
        {"create outside the registry", true, false, u"\\Device\\Key", STATUS_OBJECT_PATH_NOT_FOUND,
         u""},
        {"open with bad syntax", false, true, u"\\REGISTRY\\MACHINE", STATUS_OBJECT_PATH_SYNTAX_BAD,
         u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE key = nullptr;
        const HANDLE root = c.relative ? machine : nullptr;
        const NTSTATUS status = c.create ? sim::reg::CreateKey(root, c.name, &key)
                                         : sim::reg::OpenKey(root, c.name, &key);
        EXPECT_EQ(status, c.expected);
        const auto log = Recorder::Instance().Take();
        ASSERT_EQ(log.size(), 2u);
        const Notification& pre = log[0];
        const Notification& post = log[1];
        EXPECT_EQ(pre.Class, c.create ? RegNtPreCreateKey : RegNtPreOpenKey);
        EXPECT_EQ(post.Class, c.create ? RegNtPostCreateKey : RegNtPostOpenKey);
        EXPECT_EQ(pre.CompleteName, c.name);
        EXPECT_EQ(post.CompleteName, c.name);
        EXPECT_EQ(post.Status, status);
        ASSERT_NE(post.ObjectField, nullptr) << "the location exists whatever the outcome";
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(post.Object, sim::reg::KeyObjectOf(key));
            EXPECT_NE(post.ObjectField, post.Object);
            EXPECT_EQ(post.KeyPath, c.path);
            Close(key);
            Recorder::Instance().Clear();
        } else {
            EXPECT_EQ(post.Object, nullptr);
            EXPECT_EQ(key, nullptr);
        }
    }
    Close(machine);
}

TEST_F(CallbackTest, AFailingPreCallbackRefusesTheOperation) {
    constexpr NTSTATUS kRefusal = STATUS_ACCESS_DENIED;
    const ULONG one = 1;
    struct Case {
        const char* what;
        LONG refused;
        std::function<NTSTATUS(HANDLE parent)> run;
        NTSTATUS expected;
        std::vector<LONG> classes;
        // Whether the operation left its mark, looked at with no refusal.
        std::function<bool(HANDLE parent)> happened;
    } cases[] = {
        {"create",
         RegNtPreCreateKey,
         [](HANDLE p) {
             HANDLE k = nullptr;
             return sim::reg::CreateKey(p, u"New", &k);
         },
         kRefusal,
         {RegNtPreCreateKey},
         [](HANDLE p) {
             HANDLE k = nullptr;
             if (sim::reg::OpenKey(p, u"New", &k) != STATUS_SUCCESS) return false;
             sim::reg::CloseKey(k);
             return true;
         }},
        {"open",
         RegNtPreOpenKey,
         [](HANDLE p) {
             HANDLE k = nullptr;
             return sim::reg::OpenKey(p, u"Sub", &k);
         },
         kRefusal,
         {RegNtPreOpenKey},
         nullptr},
        {"set value",
         RegNtPreSetValueKey,
         [&](HANDLE p) { return sim::reg::SetValue(p, u"Set", REG_DWORD, &one, sizeof one); },
         kRefusal,
         {RegNtPreSetValueKey, RegNtPostSetValueKey},
         [](HANDLE p) {
             return sim::reg::QueryValue(p, u"Set", KeyValueBasicInformation, nullptr) ==
                    STATUS_SUCCESS;
         }},
        {"delete value",
         RegNtPreDeleteValueKey,
         [](HANDLE p) { return sim::reg::DeleteValue(p, u"Present"); },
         kRefusal,
         {RegNtPreDeleteValueKey, RegNtPostDeleteValueKey},
         [](HANDLE p) {
             return sim::reg::QueryValue(p, u"Present", KeyValueBasicInformation, nullptr) !=
                    STATUS_SUCCESS;
         }},
        {"rename",
         RegNtPreRenameKey,
         [](HANDLE p) { return sim::reg::RenameKey(p, u"Other"); },
         kRefusal,
         {RegNtPreRenameKey, RegNtPostRenameKey},
         [](HANDLE p) { return sim::reg::KeyPathOf(p).ends_with(u"Other"); }},
        {"close cannot be refused",
         RegNtPreKeyHandleClose,
         [](HANDLE p) { return sim::reg::CloseKey(p); },
         STATUS_SUCCESS,
         {RegNtPreKeyHandleClose, RegNtPostKeyHandleClose},
         [](HANDLE p) { return sim::reg::KeyObjectOf(p) == nullptr; }},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE parent = Populated(kSoftware + u"\\Refused" + U16(std::to_string(i++)));
        Recorder::Instance().Refuse(c.refused, kRefusal);
        EXPECT_EQ(c.run(parent), c.expected);
        const auto log = Recorder::Instance().Take();
        Recorder::Instance().Refuse(c.refused, STATUS_SUCCESS);
        std::vector<LONG> classes;
        for (const auto& n : log) classes.push_back(n.Class);
        EXPECT_EQ(classes, c.classes);
        if (log.size() == 2) {
            EXPECT_EQ(log[1].Status, c.expected) << "the post record carries the outcome";
        }
        const bool closes = c.refused == RegNtPreKeyHandleClose;
        if (c.happened) {
            EXPECT_EQ(c.happened(parent), closes) << "refused operations change nothing";
        }
        if (!closes) Close(parent);
    }
}

TEST_F(CallbackTest, CraftedNotificationsReachTheCallbacksUnchanged) {
    const auto before = sim::reg::Counters();
    int garbage = 0;
    for (LONG notifyClass : {-1, LONG{MaxRegNtNotifyClass}, 1000}) {
        EXPECT_EQ(sim::reg::DeliverNotification(notifyClass, &garbage), STATUS_SUCCESS);
    }
    char16_t nameText[] = u"Crafted";
    UNICODE_STRING name{14, 16, nameText};
    uint8_t bytes[] = {1, 2, 3, 4, 5};
    REG_SET_VALUE_KEY_INFORMATION record{};
    record.Object = nullptr;
    record.ValueName = &name;
    record.Type = REG_BINARY;
    record.Data = bytes;
    record.DataSize = sizeof bytes;
    Recorder::Instance().Refuse(RegNtPreSetValueKey, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(sim::reg::DeliverNotification(RegNtPreSetValueKey, &record), STATUS_UNSUCCESSFUL)
        << "the callback's answer comes back";
    const auto log = Recorder::Instance().Take();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].Class, -1);
    EXPECT_EQ(log[1].Class, MaxRegNtNotifyClass);
    EXPECT_EQ(log[2].Class, 1000);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(log[i].Argument, &garbage);
    EXPECT_EQ(log[3].Argument, &record);
    EXPECT_EQ(log[3].ValueName, u"Crafted");
    EXPECT_EQ(log[3].Data, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
    const auto after = sim::reg::Counters();
    EXPECT_EQ(after.Notifications - before.Notifications, 4u);
    EXPECT_EQ(after.Operations, before.Operations);
}

TEST_F(CallbackTest, CountersCountOperationsAndNotifications) {
    const auto before = sim::reg::Counters();
    HANDLE key = Create(kSoftware + u"\\Counted");
    EXPECT_EQ(sim::reg::SetValue(key, u"V", REG_NONE, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(sim::reg::DeleteValue(key, u"Absent"), STATUS_OBJECT_NAME_NOT_FOUND);
    Close(key);
    const auto after = sim::reg::Counters();
    EXPECT_EQ(after.Operations - before.Operations, 4u);
    EXPECT_EQ(after.Notifications - before.Notifications, 8u);
    EXPECT_EQ(Recorder::Instance().Take().size(), 8u);
}

// Counts made on many threads at once all arrive, and a reset starts them
// again from nothing.
TEST_F(CallbackTest, CountersAddUpOverThreadsAndStartAgainAfterAReset) {
    constexpr int kThreads = 4;
    constexpr int kSets = 50;
    HANDLE key = Create(kSoftware + u"\\Counted");
    const auto before = sim::reg::Counters();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([key, t] {
            const std::u16string name = u"V" + U16(std::to_string(t));
            for (int i = 0; i < kSets; ++i) {
                sim::reg::SetValue(key, name, REG_DWORD, &i, sizeof i);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto after = sim::reg::Counters();
    EXPECT_EQ(after.Operations - before.Operations, uint64_t{kThreads * kSets});
    EXPECT_EQ(after.Notifications - before.Notifications, uint64_t{2 * kThreads * kSets});
    Close(key);
    Recorder::Instance().Take();
    RestartKernel();
    EXPECT_EQ(sim::reg::Counters().Operations, 0u);
    EXPECT_EQ(sim::reg::Counters().Notifications, 0u);
}

using CallbackDeathTest = CallbackTest;

TEST_F(CallbackDeathTest, OperationsAboveThePassiveLevelStopTheVerifier) {
    HANDLE key = Create(kSoftware);
    EXPECT_DEATH(
        {
            sim::test::SetCurrentIrql(DISPATCH_LEVEL);
            sim::reg::SetValue(key, u"V", REG_NONE, nullptr, 0);
        },
        "VERIFIER STOP");
    Close(key);
}

}  // namespace
}  // namespace quorvel::simtest
