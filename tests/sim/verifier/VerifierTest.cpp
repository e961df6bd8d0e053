// The verifier stops a driver that breaks the rules of spin locks and IRQL.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/sim/testing.h"

namespace quorvel::simtest {
namespace {

class VerifierDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ResetKernel();
        // In this style the death statement runs in a new process that repeats the test up to it.
        // A lock left held there is still free in the parent and for the next statement.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// The pool is NonPagedPool, which may be used at the level the lock raises to, so the held lock
// and not the IRQL is the ground for the stop.
TEST_F(VerifierDeathTest, PoolAndUserCopiesUnderASpinLock) {
    static KSPIN_LOCK lock = 0;
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            ExAllocatePoolWithTag(NonPagedPool, 8, 'x');
        },
        "VERIFIER STOP: called while holding a spin lock: ExAllocatePoolWithTag");
    // The block is allocated before the lock is taken; otherwise the allocation would be stopped
    // first and the message would not name the free.
    EXPECT_DEATH(
        {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, 'x');
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            ExFreePoolWithTag(p, 'x');
        },
        "holding a spin lock: ExFreePoolWithTag");
    EXPECT_DEATH(
        {
            char buffer[4];
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            ForeignWrite(ForeignAddress(buffer), "abc", 4);
        },
        "holding a spin lock: ForeignWrite");
}

TEST_F(VerifierDeathTest, LockReleasedByAnotherThread) {
    static KSPIN_LOCK lock = 0;
    // The lock is held, but by the thread that waits in join, so the verifier has to compare
    // holders and not just look at whether the lock is taken.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            std::thread([] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); }).join();
        },
        "released by a thread that does not hold it");
    // Here nobody holds the lock, since the acquire above happened in the child process.
    EXPECT_DEATH(KeReleaseSpinLock(&lock, PASSIVE_LEVEL), "does not hold it");
}

TEST_F(VerifierDeathTest, LockAcquiredAgainByItsHolder) {
    static KSPIN_LOCK lock = 0;
    static LIST_ENTRY head;
    static LIST_ENTRY entry;
    InitializeListHead(&head);
    // By the same routine, and by an interlocked list routine on the held lock.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLock(&lock, &old);
        },
        "spin lock acquired recursively: KfAcquireSpinLock");
    // The list routine takes the lock itself, so a caller that already holds it would wait for
    // itself. The stop names the list routine.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            ExfInterlockedInsertTailList(&head, &entry, &lock);
        },
        "spin lock acquired recursively: ExfInterlockedInsertTailList");
}

NTSTATUS NTAPI ReturnsHoldingALock() {
    static KSPIN_LOCK lock = 0;
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    return STATUS_SUCCESS;
}

// The check is made when the routine returns, and the label passed in ends the message.
TEST_F(VerifierDeathTest, DriverRoutineReturnsHoldingALock) {
    EXPECT_DEATH(sim::test::RunAsDriverRoutine("dispatch routine", [] { ReturnsHoldingALock(); }),
                 "returned to the kernel holding a spin lock: dispatch routine");
}

TEST(SpinLock, ExcludesOtherThreadsAndRaisesIrql) {
    static KSPIN_LOCK lock = 0;
    // Neither atomic nor volatile: if the lock let two threads in at once, increments could be
    // lost and the sum would fall short of 4 * 20000 = 80000.
    static long counter = 0;
    std::atomic<int> wrongIrql{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                if (sim::test::CurrentIrql() != DISPATCH_LEVEL) ++wrongIrql;
                ++counter;
                KeReleaseSpinLock(&lock, old);
            }
            if (sim::test::CurrentIrql() != PASSIVE_LEVEL) ++wrongIrql;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(wrongIrql, 0);
}

// Two locks taken one inside the other by many threads, given back in
// either order, while other threads use the inner one through the list
// routines: each lock still excludes, every wait ends, and both words are
// free afterwards.
TEST(SpinLock, NestedLocksGivenBackInEitherOrderUnderContention) {
    static KSPIN_LOCK outer = 0;
    static KSPIN_LOCK inner = 0;
    static LIST_ENTRY head;
    InitializeListHead(&head);
    static long outerCount = 0;
    static long innerCount = 0;
    constexpr int kRounds = 5000;
    constexpr int kNesting = 4;
    constexpr int kListUsers = 2;
    std::atomic<int> faults{0};  // a wrong IRQL, or an empty list
    std::vector<std::thread> threads;
    for (int t = 0; t < kNesting; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // The first acquire saves PASSIVE_LEVEL in outerOld. The second is made at
                // DISPATCH_LEVEL already, so that is what innerOld holds.
                KIRQL outerOld;
                KIRQL innerOld;
                // Both locks are taken in this order by all the nesting threads, and the list
                // users take only the inner one. No circle of waits can arise, in whichever order
                // the locks are given back.
                KeAcquireSpinLock(&outer, &outerOld);
                ++outerCount;
                KeAcquireSpinLock(&inner, &innerOld);
                ++innerCount;
                // Neighbouring threads differ in parity, so both orders occur side by side: in
                // round 0, thread 0 releases the inner lock first and thread 1 the outer.
                if ((i + t) % 2 == 0) {
                    KeReleaseSpinLock(&inner, innerOld);
                    KeReleaseSpinLock(&outer, outerOld);
                } else {
                    // Out of order, each with the level the other saved.
                    KeReleaseSpinLock(&outer, innerOld);
                    // The outer lock went back with innerOld, so the level must still be
                    // DISPATCH_LEVEL while the inner lock is held; outerOld then brings it down to
                    // PASSIVE_LEVEL.
                    if (sim::test::CurrentIrql() != DISPATCH_LEVEL) ++faults;
                    KeReleaseSpinLock(&inner, outerOld);
                }
                if (sim::test::CurrentIrql() != PASSIVE_LEVEL) ++faults;
            }
        });
    }
    std::vector<LIST_ENTRY> entries(kListUsers);
    for (int t = 0; t < kListUsers; ++t) {
        threads.emplace_back([&, t] {
            // Each puts back the entry it took last, which is in no list.
            PLIST_ENTRY mine = &entries[t];
            // The entry that comes back may be the other thread's. The list cannot be empty at the
            // removal, because a thread has always put one in before it takes one out, so null
            // counts as a fault and ends the loop.
            for (int i = 0; i < kRounds && mine != nullptr; ++i) {
                ExfInterlockedInsertTailList(&head, mine, &inner);
                mine = ExfInterlockedRemoveHeadList(&head, &inner);
            }
            if (mine == nullptr) ++faults;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(outerCount, kNesting * kRounds);
    EXPECT_EQ(innerCount, kNesting * kRounds);
    EXPECT_EQ(faults, 0);
    EXPECT_TRUE(IsListEmpty(&head));
    EXPECT_EQ(outer, 0u);
    EXPECT_EQ(inner, 0u);
}

TEST(InterlockedList, EveryEntryRemovedOnceUnderContention) {
    static LIST_ENTRY head;
    static KSPIN_LOCK lock = 0;
    InitializeListHead(&head);
    constexpr int kPerProducer = 5000;
    constexpr int kProducers = 3;
    // Sized once, so that the entries keep their addresses while they are linked and an entry's
    // offset from data() is its index.
    std::vector<LIST_ENTRY> entries(kPerProducer * kProducers);
    std::vector<std::atomic<int>> seen(entries.size());
    std::atomic<int> produced{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Producer p owns the indexes from p * 5000 on (producer 1 has 5000 to 9999), so
                // no entry is inserted twice.
                ExfInterlockedInsertTailList(&head, &entries[p * kPerProducer + i], &lock);
                // Counted after the insertion: once the count reaches 15000, all entries have been
                // in the list and no more will follow.
                ++produced;
            }
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            for (;;) {
                PLIST_ENTRY e = ExfInterlockedRemoveHeadList(&head, &lock);
                if (e == nullptr) {
                    if (produced == kPerProducer * kProducers) {
                        // The second look is needed because the last entry may have been inserted
                        // and counted between the empty answer and the read of the count. Null
                        // after the full count is final.
                        e = ExfInterlockedRemoveHeadList(&head, &lock);
                        if (e == nullptr) return;
                    } else {
                        continue;
                    }
                }
                ++seen[e - entries.data()];
            }
        });
    }
    for (auto& t : threads) t.join();
    // A 0 would be a lost entry and a 2 one that was handed out twice.
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "entry " << i;
    EXPECT_TRUE(IsListEmpty(&head));
    // Head insertion puts an entry back in front.
    LIST_ENTRY a, b;
    ExfInterlockedInsertTailList(&head, &a, &lock);
    // The answer is the entry that was first before the insertion, here a.
    EXPECT_EQ(ExfInterlockedInsertHeadList(&head, &b, &lock), &a);
    EXPECT_EQ(ExfInterlockedRemoveHeadList(&head, &lock), &b);
    EXPECT_EQ(ExfInterlockedRemoveHeadList(&head, &lock), &a);
    EXPECT_EQ(ExfInterlockedRemoveHeadList(&head, &lock), nullptr);
}

}  // namespace
}  // namespace quorvel::simtest
