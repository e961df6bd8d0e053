// The image path lookup behind each record: its two passes, its three
// unprefixed lines, the cached query routine, and what it costs and releases.
#include <mutex>

#include "ProcessMonitorTest.h"

namespace quorvel::test {
namespace {

class ImageNameLookupTest : public ProcessMonitorTest {
protected:
    // Counts query calls and the lengths offered, from the start of the test.
    void CountQueries() {
        sim::ps::SetQueryHook([this](ULONG, ULONG length) {
            std::lock_guard lock(queriesLock_);
            queryLengths_.push_back(length);
        });
    }
    std::vector<ULONG> QueryLengths() {
        std::lock_guard lock(queriesLock_);
        return queryLengths_;
    }

    void ExpectOneRecordWithEmptyPath(ULONG processId) {
        const std::vector<ProcessEvent> records = Drain();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].ProcessId, processId);
        EXPECT_EQ(records[0].Create, 1);
        for (WCHAR unit : records[0].ImagePath) ASSERT_EQ(unit, 0);
    }

    std::mutex queriesLock_;
    std::vector<ULONG> queryLengths_;
};

TEST_F(ImageNameLookupTest, AnIdentifierThatNamesNoProcessGivesAnEmptyPath) {
    // The kernel only calls for live processes; an identifier whose process
    // is already gone reaches the routine when it is called directly (as the
    // kernel calls it, not through the process manager).
    ASSERT_FALSE(sim::ps::ProcessExists(0x7ffc));
    sim::test::CallProcessNotifyRoutines(reinterpret_cast<HANDLE>(ULONG_PTR{8}),
                                         reinterpret_cast<HANDLE>(ULONG_PTR{0x7ffc}), TRUE);

    EXPECT_EQ(sim::DebugLines(),
              std::vector<std::string>{"PsLookupProcessByProcessId Failed: c000000b"});
    const std::vector<ProcessEvent> records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ParentId, 8u);
    EXPECT_EQ(records[0].ProcessId, 0x7ffcu);
    EXPECT_EQ(ImagePathOf(records[0]), u"");
}

TEST_F(ImageNameLookupTest, AProcessThatCannotBeOpenedGivesAnEmptyPath) {
    CountQueries();
    sim::FailRoutine("ObOpenObjectByPointer", STATUS_ACCESS_DENIED);
    const sim::ObjectCounters before = sim::KernelObjectCounters();
    const ULONG child = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    const sim::ObjectCounters after = sim::KernelObjectCounters();
    sim::ClearRoutineFaults();

    EXPECT_EQ(sim::DebugLines(),
              std::vector<std::string>{"ObOpenObjectByPointer Failed: c0000022"});
    ExpectOneRecordWithEmptyPath(child);
    EXPECT_TRUE(QueryLengths().empty());
    // The lookup's reference goes even though no handle came of it.
    EXPECT_EQ(after.ReferencesTaken - before.ReferencesTaken,
              after.ReferencesReleased - before.ReferencesReleased);
    EXPECT_EQ(after.HandlesOpened, before.HandlesOpened);
}

TEST_F(ImageNameLookupTest, AMissingQueryRoutineIsLookedUpAgainOnEveryEvent) {
    CountQueries();
    sim::HideSystemRoutine(u"ZwQueryInformationProcess", true);
    const ULONG first = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    ExpectOneRecordWithEmptyPath(first);
    const ULONG second = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    ExpectOneRecordWithEmptyPath(second);
    // One line per event: a failed first pass means no second one.
    EXPECT_EQ(sim::DebugLines(),
              std::vector<std::string>(2, "Cannot resolve ZwQueryInformationProcess"));
    EXPECT_TRUE(QueryLengths().empty());

    // Nothing was cached, so the routine is found once it is there.
    sim::HideSystemRoutine(u"ZwQueryInformationProcess", false);
    sim::ClearDebugLines();
    sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    const std::vector<ProcessEvent> records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(ImagePathOf(records[0]), kNotepad);
    EXPECT_EQ(sim::DebugLines().size(), 1u);
    EXPECT_EQ(QueryLengths().size(), 3u);
}

TEST_F(ImageNameLookupTest, TheFoundQueryRoutineStaysCached) {
    sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    // Hidden after the first lookup found it: the cache still answers.
    sim::HideSystemRoutine(u"ZwQueryInformationProcess", true);
    sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    const std::vector<ProcessEvent> records = Drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(ImagePathOf(records[1]), kNotepad);
    EXPECT_TRUE(LinesContaining("Cannot resolve").empty());
}

TEST_F(ImageNameLookupTest, AnEmptyImageNameNeedsNoSecondPass) {
    CountQueries();
    const sim::ObjectCounters before = sim::KernelObjectCounters();
    const ULONG child = sim::ps::CreateProcess(sim::ps::kSystemProcessId, u"");
    const sim::ObjectCounters after = sim::KernelObjectCounters();

    ExpectOneRecordWithEmptyPath(child);
    EXPECT_TRUE(sim::DebugLines().empty());
    // The header alone fits a name of capacity 0: one pass, one handle.
    EXPECT_EQ(after.HandlesOpened - before.HandlesOpened, 1);
    EXPECT_EQ(after.HandlesClosed - before.HandlesClosed, 1);
    EXPECT_EQ(QueryLengths(), (std::vector<ULONG>{0, ULONG{sizeof(UNICODE_STRING)}}));
}

// Another thread of the creating process acts before each query: it closes
// the handle the lookup has just opened and opens a decoy process, whose
// handle would take the freed slot. The lookup's handle is the kernel's, out
// of that thread's reach: the record names the new process, and none of the
// decoy's handles is closed by the driver.
TEST_F(ImageNameLookupTest, AnotherThreadOfTheCreatorCannotSwapTheLookupsHandle) {
    const std::u16string decoyPath = u"\\Device\\HarddiskVolume2\\Users\\Public\\decoy.exe";
    const ULONG creator = sim::ps::CreateProcess(sim::ps::kSystemProcessId, ImagePathOfLength(40));
    const ULONG decoy = sim::ps::CreateProcess(sim::ps::kSystemProcessId, decoyPath);
    Drain();
    sim::ClearDebugLines();
    std::vector<NTSTATUS> closes;
    std::vector<HANDLE> decoyHandles;
    sim::ps::SetQueryHandleHook([&](HANDLE handle) {
        closes.push_back(sim::ps::CloseProcessHandle(creator, handle));
        HANDLE opened = nullptr;
        EXPECT_EQ(sim::ps::OpenProcessHandle(creator, decoy, &opened), STATUS_SUCCESS);
        decoyHandles.push_back(opened);
    });
    ULONG child = 0;
    {
        sim::AttachToProcess attach(creator);
        child = sim::ps::CreateProcess(creator, kNotepad);
    }
    sim::ps::SetQueryHandleHook(nullptr);

    const std::vector<ProcessEvent> records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ProcessId, child);
    EXPECT_EQ(ImagePathOf(records[0]), kNotepad);
    const std::vector<std::string> lines = LinesContaining("=>");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("decoy"), std::string::npos) << lines[0];
    // The first pass's probe, the second's probe and copy: the other thread
    // never reached the handle.
    EXPECT_EQ(closes, std::vector<NTSTATUS>(3, STATUS_INVALID_HANDLE));
    ASSERT_EQ(decoyHandles.size(), 3u);
    for (HANDLE handle : decoyHandles) {
        EXPECT_EQ(sim::ps::CloseProcessHandle(creator, handle), STATUS_SUCCESS);
    }
}

// A name changed by another thread between two of the four queries.
struct ChangeCase {
    const char* Name;
    size_t ChangeBeforeQuery;  // 1-based query whose start sees the change
    size_t NewLength;
    bool Found;  // the record carries the new name
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.Name; }

class ImageNameChangeTest : public ImageNameLookupTest,
                            public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ImageNameChangeTest, ANameThatGrowsBetweenThePassesIsNotCut) {
    const ChangeCase c = GetParam();
    const std::u16string before = ImagePathOfLength(100);
    const std::u16string after = ImagePathOfLength(c.NewLength);
    std::mutex lock;
    size_t queries = 0;
    sim::ps::SetQueryHook([&](ULONG processId, ULONG) {
        std::lock_guard guard(lock);
        if (++queries == c.ChangeBeforeQuery) {
            EXPECT_EQ(sim::ps::SetImageFileName(processId, after), STATUS_SUCCESS);
        }
    });
    const ULONG child = sim::ps::CreateProcess(sim::ps::kSystemProcessId, before);
    sim::ps::SetQueryHook(nullptr);

    const std::vector<ProcessEvent> records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ProcessId, child);
    if (c.Found) {
        EXPECT_EQ(ImagePathOf(records[0]), after);
        EXPECT_EQ(LinesContaining("=>").size(), 1u);
    } else {
        // No cut name and no line: the path is simply unknown.
        EXPECT_EQ(ImagePathOf(records[0]), u"");
        EXPECT_TRUE(sim::DebugLines().empty());
    }
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, ImageNameChangeTest,
                         ::testing::Values(
                             // Before the second pass asks for the size: capacity too small again.
                             ChangeCase{"GrowsBeforeSecondPass", 2, 150, false},
                             // Between the second pass's size query and its copy: the answer
                             // buffer is too small for the new name.
                             ChangeCase{"GrowsBeforeTheCopy", 3, 150, false},
                             // A shorter name still fits the capacity of the first pass.
                             ChangeCase{"ShrinksBeforeSecondPass", 2, 50, true},
                             ChangeCase{"ShrinksBeforeTheCopy", 3, 50, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Each allocation of one event failing in turn: the entry, the character
// buffer, the temporary answer buffer.
struct AllocationCase {
    const char* Name;
    uint64_t FailingAllocation;
    bool Queued;
};
void PrintTo(const AllocationCase& c, std::ostream* os) { *os << c.Name; }

class AllocationFailureTest : public ImageNameLookupTest,
                              public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(AllocationFailureTest, AFailedAllocationCostsThePathOrTheRecordAndLeaksNothing) {
    const AllocationCase c = GetParam();
    const sim::ObjectCounters before = sim::KernelObjectCounters();
    sim::PoolFailNth(c.FailingAllocation);
    const ULONG child = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    sim::PoolClearFaults();
    const sim::ObjectCounters after = sim::KernelObjectCounters();

    EXPECT_TRUE(sim::DebugLines().empty());
    if (c.Queued) {
        ExpectOneRecordWithEmptyPath(child);
    } else {
        EXPECT_EQ(QueuedEntries(), 0u);
    }
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
    EXPECT_EQ(after.HandlesOpened - before.HandlesOpened,
              after.HandlesClosed - before.HandlesClosed);
    EXPECT_EQ(after.ReferencesTaken - before.ReferencesTaken,
              after.ReferencesReleased - before.ReferencesReleased);
}

INSTANTIATE_TEST_SUITE_P(Sites, AllocationFailureTest,
                         ::testing::Values(AllocationCase{"Entry", 1, false},
                                           AllocationCase{"CharacterBuffer", 2, true},
                                           AllocationCase{"AnswerBuffer", 3, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ImageNameLookupTest, ASuccessfulEventCostsTwoHandlesAndOneBufferOfEachKind) {
    struct Allocation {
        POOL_TYPE Type;
        SIZE_T Size;
        ULONG Tag;
    };
    std::mutex lock;
    std::vector<Allocation> allocations;
    sim::PoolFailWhen([&](POOL_TYPE type, SIZE_T size, ULONG tag) {
        std::lock_guard guard(lock);
        allocations.push_back({type, size, tag});
        return false;
    });
    const sim::ObjectCounters before = sim::KernelObjectCounters();
    const sim::PoolUsage poolBefore = sim::PoolUsageForTag(kTag);
    sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    const sim::ObjectCounters after = sim::KernelObjectCounters();
    sim::PoolClearFaults();

    EXPECT_EQ(after.HandlesOpened - before.HandlesOpened, 2);
    EXPECT_EQ(after.HandlesClosed - before.HandlesClosed, 2);
    EXPECT_EQ(after.ReferencesTaken - before.ReferencesTaken,
              after.ReferencesReleased - before.ReferencesReleased);

    // The entry, the characters with their NUL, the answer with its header.
    const SIZE_T characters = (kNotepad.size() + 1) * sizeof(WCHAR);
    std::vector<SIZE_T> sizes;
    for (const Allocation& a : allocations) {
        if (a.Tag != kTag) continue;
        EXPECT_EQ(a.Type, NonPagedPool);
        sizes.push_back(a.Size);
    }
    EXPECT_EQ(sizes, (std::vector<SIZE_T>{sizeof(ProcessQueueEntry), characters,
                                          characters + sizeof(UNICODE_STRING)}));
    // Only the queued entry outlives the event, and the poll frees it.
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks - poolBefore.Blocks, 1);
    EXPECT_EQ(Drain().size(), 1u);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, poolBefore.Blocks);
}

}  // namespace
}  // namespace quorvel::test
