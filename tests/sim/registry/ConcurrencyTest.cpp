// Many threads at once: each operation's notifications stay in its own
// thread and order, key names stay whole while other keys are renamed, and
// key objects outlive handles closed under a running call.
#include <atomic>
#include <map>
#include <thread>

#include "sim/registry/Recorder.h"

namespace quorvel::simtest {
namespace {

using sim::reg::ValueData;

// The workers' own keys, Shared and the Left and Right keys all sit under this one key.
const std::u16string kLoad = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Load";

// Appends the number in decimal, so Name(u"\\T", 3) gives "\T3". Without a backslash in the prefix
// the result is a bare name, fit for a value, a rename or a create relative to an open handle.
std::u16string Name(std::u16string_view prefix, int number) {
    return std::u16string(prefix) + U16(std::to_string(number));
}

class ConcurrencyTest : public RegistryTest {};

// Each thread attaches to a process id of its own, so the one shared log can be split by ProcessId
// afterwards and compared with the exact sequence of calls that thread made. Workers only count
// failures in atomics; the main thread checks the totals after the join.
TEST_F(ConcurrencyTest, ThreadsInManyProcessesKeepTheirNotificationsInOrder) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 60;
    Close(Create(u"\\REGISTRY\\MACHINE\\SOFTWARE"));
    Close(Create(kLoad));
    HANDLE shared = Create(kLoad + u"\\Shared");
    // Drops the notifications of the setup above. The counters are read right after, so the log
    // and the counter differences cover the same operations.
    Recorder::Instance().Clear();
    const auto before = sim::reg::Counters();
    std::atomic<int> commonCreated{0};
    std::atomic<int> failures{0};

    auto worker = [&](int t) {
        // The ids run 1000, 1004 up to 1028. The attachment lasts to the end of the worker, so the
        // final close is logged under the same id.
        sim::AttachToProcess attach(1000 + 4 * t);
        auto expect = [&](bool ok) {
            if (!ok) ++failures;
        };
        HANDLE own = nullptr;
        bool created = false;
        // This create leaves a pre and a post entry ahead of round 0, which is the leading 2 in
        // the index arithmetic below.
        expect(sim::reg::CreateKey(nullptr, kLoad + Name(u"\\T", t), &own, &created) ==
               STATUS_SUCCESS);
        for (int r = 0; r < kRounds; ++r) {
            HANDLE sub = nullptr;
            // The name is relative to own, so it keeps working although own is renamed after each
            // round. The round number makes the key new each time, hence the demand for created.
            expect(sim::reg::CreateKey(own, Name(u"R", r), &sub, &created) == STATUS_SUCCESS &&
                   created);
            const ULONG round = static_cast<ULONG>(r);
            expect(sim::reg::SetValue(sub, u"Round", REG_DWORD, &round, sizeof round) ==
                   STATUS_SUCCESS);
            ValueData value;
            // The lookup uses "round" for a value set as "Round", so names must match without
            // regard to case. One byte is enough to compare because r stays below 60 and the low
            // byte comes first.
            expect(sim::reg::QueryValue(sub, u"round", KeyValuePartialInformation, &value) ==
                       STATUS_SUCCESS &&
                   value.Bytes.size() == 4 && value.Bytes[0] == static_cast<uint8_t>(r));
            expect(sim::reg::SetValue(shared, Name(u"T", t), REG_DWORD, &round, sizeof round) ==
                   STATUS_SUCCESS);
            // Index 0 exists whatever the other threads do, because this thread has already set a
            // value on shared and nobody deletes values there.
            expect(sim::reg::EnumerateValue(shared, 0, KeyValueBasicInformation, nullptr,
                                            nullptr) == STATUS_SUCCESS);
            HANDLE common = nullptr;
            // All threads race for this key in every round. It is never deleted, so created can
            // come back true only once in the whole test.
            expect(sim::reg::CreateKey(shared, u"Common", &common, &created) == STATUS_SUCCESS);
            if (created) ++commonCreated;
            expect(sim::reg::CloseKey(common) == STATUS_SUCCESS);
            // Deleting goes through the handle, so it comes before the close, and closing the
            // handle of a deleted key must still succeed.
            expect(sim::reg::DeleteKey(sub) == STATUS_SUCCESS);
            expect(sim::reg::CloseKey(sub) == STATUS_SUCCESS);
            // Even rounds rename T to U and odd rounds rename it back, so a round with an even
            // number starts under the T name.
            expect(sim::reg::RenameKey(own, Name(r % 2 == 0 ? u"U" : u"T", t)) == STATUS_SUCCESS);
        }
        expect(sim::reg::CloseKey(own) == STATUS_SUCCESS);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(commonCreated.load(), 1) << "one thread made Common, the others opened it";

    // Ten calls per round, each with a pre and a post entry, make 20 entries in the order of the
    // worker's calls. Any change to the loop body must be mirrored here and in the fixed offsets
    // 2, 6, 11 and 19 below.
    const std::vector<LONG> round = {
        RegNtPreCreateKey,          RegNtPostCreateKey,      RegNtPreSetValueKey,
        RegNtPostSetValueKey,       RegNtPreQueryValueKey,   RegNtPostQueryValueKey,
        RegNtPreSetValueKey,        RegNtPostSetValueKey,    RegNtPreEnumerateValueKey,
        RegNtPostEnumerateValueKey, RegNtPreCreateKey,       RegNtPostCreateKey,
        RegNtPreKeyHandleClose,     RegNtPostKeyHandleClose, RegNtPreDeleteKey,
        RegNtPostDeleteKey,         RegNtPreKeyHandleClose,  RegNtPostKeyHandleClose,
        RegNtPreRenameKey,          RegNtPostRenameKey};
    std::map<ULONG, std::vector<Notification>> byProcess;
    const auto log = Recorder::Instance().Take();
    // Appending in log order keeps each thread's own order, however the threads were interleaved.
    for (const auto& n : log) byProcess[n.ProcessId].push_back(n);
    ASSERT_EQ(byProcess.size(), size_t{kThreads});
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        const auto& mine = byProcess[1000 + 4 * t];
        // 2 for the first create, 20 * 60 for the rounds and 2 for the last close make 1204. The
        // check is fatal because the indexing below relies on it.
        ASSERT_EQ(mine.size(), 2 + round.size() * kRounds + 2);
        EXPECT_EQ(mine.front().Class, RegNtPreCreateKey);
        for (int r = 0; r < kRounds; ++r) {
            // Round 3, for example, starts at entry 2 + 20 * 3 = 62.
            const size_t first = 2 + round.size() * r;
            for (size_t i = 0; i < round.size(); ++i) {
                ASSERT_EQ(mine[first + i].Class, round[i]) << "round " << r << " step " << i;
            }
            // The own key's name at this round, while every other thread
            // renames its own key too.
            const std::u16string ownPath = kLoad + Name(r % 2 == 0 ? u"\\T" : u"\\U", t);
            EXPECT_EQ(mine[first + 2].KeyPath, ownPath + Name(u"\\R", r));
            EXPECT_EQ(mine[first + 2].ValueName, u"Round");
            EXPECT_EQ(mine[first + 6].KeyPath, kLoad + u"\\Shared");
            // Entry 11 is the post half of the create. The pre half carries only the requested
            // name and no key object, so it has no KeyPath to compare.
            EXPECT_EQ(mine[first + 11].KeyPath, kLoad + u"\\Shared\\Common");
            // The post half of the rename already sees the new name.
            EXPECT_EQ(mine[first + 19].KeyPath, kLoad + Name(r % 2 == 0 ? u"\\U" : u"\\T", t));
        }
    }
    const auto after = sim::reg::Counters();
    EXPECT_EQ(after.Notifications - before.Notifications, log.size());
    // Every operation notifies twice. With 8 threads of 1204 entries that is 9632 notifications
    // for 4816 operations.
    EXPECT_EQ(after.Notifications - before.Notifications,
              2 * (after.Operations - before.Operations));

    for (int t = 0; t < kThreads; ++t) {
        ValueData value;
        ASSERT_EQ(sim::reg::QueryValue(shared, Name(u"t", t), KeyValuePartialInformation, &value),
                  STATUS_SUCCESS);
        // Each round overwrote the thread's value, so the last one, 59, remains.
        EXPECT_EQ(value.Bytes[0], kRounds - 1);
    }
    Close(shared);
}

TEST_F(ConcurrencyTest, NamesStayWholeWhileKeysAboveAreRenamedAndKeysBesideComeAndGo) {
    Close(Create(u"\\REGISTRY\\MACHINE\\SOFTWARE"));
    Close(Create(kLoad));
    HANDLE parent = Create(kLoad + u"\\Left");
    HANDLE child = nullptr;
    ASSERT_EQ(sim::reg::CreateKey(parent, u"Child", &child), STATUS_SUCCESS);
    const std::u16string left = kLoad + u"\\Left\\Child";
    const std::u16string right = kLoad + u"\\Right\\Child";
    std::atomic<bool> stop{false};
    std::atomic<int> badNames{0};
    std::atomic<int> badChurn{0};

    std::thread renamer([&] {
        // The last pass, i = 399, is odd and renames back to Left, which is the name expected once
        // all threads are done.
        for (int i = 0; i < 400; ++i) {
            if (sim::reg::RenameKey(parent, i % 2 == 0 ? u"Right" : u"Left") != STATUS_SUCCESS) {
                ++badNames;
            }
        }
        // Set even after failed renames, since the readers and churners loop until they see it.
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const std::u16string name = sim::reg::KeyPathOf(child);
                // Both parts must come from one moment: any path but these two in full counts as
                // bad.
                if (name != left && name != right) ++badNames;
            }
        });
    }
    std::vector<std::thread> churners;
    for (int t = 0; t < 3; ++t) {
        churners.emplace_back([&] {
            while (!stop) {
                // Every thread makes and drops the same sibling key.
                HANDLE key = nullptr;
                if (sim::reg::CreateKey(parent, u"Churn", &key) != STATUS_SUCCESS) {
                    ++badChurn;
                    continue;
                }
                const NTSTATUS deleted = sim::reg::DeleteKey(key);
                // Two threads may hold the same key at once. The first delete wins and the other
                // gets STATUS_KEY_DELETED, which is a normal result here.
                if (deleted != STATUS_SUCCESS && deleted != STATUS_KEY_DELETED) ++badChurn;
                if (sim::reg::CloseKey(key) != STATUS_SUCCESS) ++badChurn;
            }
        });
    }
    // The renamer is joined first because it is the one that sets stop.
    renamer.join();
    for (auto& thread : readers) thread.join();
    for (auto& thread : churners) thread.join();
    EXPECT_EQ(badNames.load(), 0);
    EXPECT_EQ(badChurn.load(), 0);
    EXPECT_EQ(sim::reg::KeyPathOf(child), left);
    HANDLE key = nullptr;
    // Each create was followed by a delete before its thread looked at stop again, so no sibling
    // may be left over.
    EXPECT_EQ(sim::reg::OpenKey(parent, u"Churn", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    Close(child);
    Close(parent);
}

TEST_F(ConcurrencyTest, AKeyObjectOutlivesItsHandleClosedDuringTheCall) {
    HANDLE key = Create(u"\\REGISTRY\\MACHINE\\Closing");
    Recorder::Instance().Clear();
    std::atomic<bool> once{false};
    NTSTATUS closeStatus = STATUS_UNSUCCESSFUL;
    NTSTATUS nameStatus = STATUS_UNSUCCESSFUL;
    Recorder::Instance().SetHook([&](const Notification& n) {
        // The hook also runs for the closer's own notifications, on that thread. The class test
        // lets those pass, and once keeps a further set from starting a second close.
        if (n.Class != RegNtPreSetValueKey || once.exchange(true)) return;
        // Another thread closes the very handle the operation came through.
        std::thread closer([&] { closeStatus = sim::reg::CloseKey(key); });
        // Waiting here completes the close, with both its notifications, while the set is still in
        // its pre callback.
        closer.join();
        ULONG needed = 0;
        // A live object answers a zero-length probe with a length mismatch. The starting value
        // STATUS_UNSUCCESSFUL would remain if the hook had not run.
        nameStatus = ObQueryNameString(n.Object, nullptr, 0, &needed);
    });
    EXPECT_EQ(sim::reg::SetValue(key, u"V", REG_NONE, nullptr, 0), STATUS_SUCCESS);
    // The hook holds references to locals of this test, so it is dropped before they go out of
    // scope.
    Recorder::Instance().SetHook(nullptr);
    EXPECT_EQ(closeStatus, STATUS_SUCCESS);
    EXPECT_EQ(nameStatus, STATUS_INFO_LENGTH_MISMATCH) << "the object is still alive";
    const auto log = Recorder::Instance().Take();
    std::vector<LONG> classes;
    // A notification is recorded after its hook returns, which puts the close pair ahead of the
    // set that began earlier.
    for (const auto& n : log) classes.push_back(n.Class);
    // The close runs inside the set, in its own thread.
    EXPECT_EQ(classes, (std::vector<LONG>{RegNtPreKeyHandleClose, RegNtPostKeyHandleClose,
                                          RegNtPreSetValueKey, RegNtPostSetValueKey}));
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[3].KeyPath, u"\\REGISTRY\\MACHINE\\Closing");
    // The handle no longer leads to an object, although the set that came through it finished
    // normally.
    EXPECT_EQ(sim::reg::KeyObjectOf(key), nullptr);
}

}  // namespace
}  // namespace quorvel::simtest
