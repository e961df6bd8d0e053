// Pool accounting, tag checks, fault injection and the verifier's pool rules.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/sim/sim.h"
#include "platform/sim/testing.h"

namespace quorvel::simtest {
namespace {

// Two tags that differ, so that a per-tag count can leave out the other tag's blocks and a free
// can be given a tag that is sure not to match.
constexpr ULONG kTag = 0x74736554;  // "Test"
constexpr ULONG kOther = 0x72687430;

class PoolTest : public ::testing::Test {
protected:
    // A fresh kernel drops a free observer that an earlier test installed. The fill mode is not
    // among the things it resets, so tests that change it derive from PoolFillTest.
    void SetUp() override { sim::ResetKernel(); }
};

TEST_F(PoolTest, CountsLiveBlocksAndBytesPerTag) {
    // The counts are compared with this snapshot rather than with zero, so blocks already alive
    // under the tag do not disturb the test.
    const sim::PoolUsage before = sim::PoolUsageForTag(kTag);
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 28, kTag);
    void* c = ExAllocatePoolWithTag(NonPagedPool, 5, kOther);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, before.Blocks + 2);
    // 100 + 28 = 128: the pool counts the bytes asked for, without rounding or header, and the 5
    // bytes taken under kOther stay out of the sum.
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Bytes, before.Bytes + 128);
    ExFreePoolWithTag(a, kTag);
    ExFreePoolWithTag(b, 0);  // tag 0 asks for no check
    ExFreePoolWithTag(c, kOther);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, before.Blocks);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Bytes, before.Bytes);
}

// The non-paged pool is finite: requests beyond its limit fail, whichever
// threads took and gave back the bytes; the paged pool is not counted.
TEST_F(PoolTest, NonPagedRequestsBeyondTheLimitFail) {
    EXPECT_EQ(sim::NonPagedPoolLimit(), int64_t{256} << 20);
    // The limit is set relative to the bytes already in use, so exactly 4 MiB (4194304 bytes) of
    // room remain whatever was allocated before.
    const int64_t inUse = sim::NonPagedPoolBytes();
    constexpr int64_t kLimitAbove = int64_t{4} << 20;
    sim::SetNonPagedPoolLimit(inUse + kLimitAbove);
    std::vector<void*> blocks;
    // Taken on other threads, so that lanes other than this one count.
    for (int thread = 0; thread < 3; ++thread) {
        // Each thread is joined before the next one starts, so the push_backs into the shared
        // vector never overlap and need no lock.
        std::thread([&] {
            // Three threads of 400 blocks take 1200000 bytes, well below the room of 4194304, so
            // the limit is not reached until the loop on this thread.
            for (int i = 0; i < 400; ++i)
                blocks.push_back(ExAllocatePoolWithTag(NonPagedPool, 1000, kTag));
        }).join();
    }
    // Takes the rest of the room until the first refusal. The check on the vector's size ends the
    // test if no refusal ever comes.
    for (;;) {
        void* block = ExAllocatePoolWithTag(NonPagedPool, 1000, kTag);
        if (block == nullptr) break;
        blocks.push_back(block);
        ASSERT_LT(blocks.size(), 10000u) << "no limit";
    }
    // 4194304 / 1000 gives 4194 blocks: 1200 from the threads and 2994 from this one. The 304
    // bytes left over are too few for another, so the count is exact only if all threads' bytes
    // are summed.
    EXPECT_EQ(blocks.size(), static_cast<size_t>(kLimitAbove / 1000));
    EXPECT_LE(sim::NonPagedPoolBytes(), inUse + kLimitAbove);
    void* paged = ExAllocatePoolWithTag(PagedPool, 1000, kTag);
    EXPECT_NE(paged, nullptr) << "the paged pool has a limit of its own";
    ExFreePoolWithTag(paged, kTag);
    // A block given back (by another thread) makes room for one.
    std::thread([&] { ExFreePoolWithTag(blocks.back(), kTag); }).join();
    // The pointer must leave the vector together with its block, or the loop at the end would free
    // it a second time.
    blocks.pop_back();
    void* again = ExAllocatePoolWithTag(NonPagedPool, 1000, kTag);
    EXPECT_NE(again, nullptr);
    blocks.push_back(again);
    // The freed 1000 bytes went to the block just taken, so the pool is full again: one free makes
    // room for one block and no more.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 1000, kTag), nullptr);
    for (void* block : blocks) ExFreePoolWithTag(block, kTag);
    // Clearing the faults also puts the limit back to its default, which the next line checks;
    // without it the small limit would stay in force.
    sim::PoolClearFaults();
    EXPECT_EQ(sim::NonPagedPoolLimit(), int64_t{256} << 20);
}

TEST_F(PoolTest, FaultInjectionRules) {
    // One fault rule and its outcome for each entry of the request table, matched by index, so
    // Fails needs as many elements as there are requests.
    struct Case {
        const char* Name;
        std::function<void()> Arm;
        // Which of the allocations (size, tag) below fail.
        std::vector<bool> Fails;
    };
    struct Request {
        SIZE_T Size;
        ULONG Tag;
    };
    // Sizes and tags cross on purpose: kOther picks entries 1 and 3 while size 16 picks entries 0
    // and 3, so a rule that looked at the wrong field would give another pattern.
    const Request requests[] = {{16, kTag}, {32, kOther}, {64, kTag}, {16, kOther}};
    const Case cases[] = {
        {"none", [] {}, {false, false, false, false}},
        {"third from now", [] { sim::PoolFailNth(3); }, {false, false, true, false}},
        {"tag", [] { sim::PoolFailTag(kOther); }, {false, true, false, true}},
        {"size", [] { sim::PoolFailSize(16); }, {true, false, false, true}},
        {"predicate",
         [] {
             // Both conditions are needed to single out entry 2: entry 0 has the tag but only 16
             // bytes, and entry 1 has 32 bytes but the other tag.
             sim::PoolFailWhen(
                 [](POOL_TYPE, SIZE_T size, ULONG tag) { return size > 20 && tag == kTag; });
         },
         {false, false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Drops the rule of the previous case, so that each case runs under its own rule alone.
        sim::PoolClearFaults();
        // Arming comes right before the requests because PoolFailNth counts from the call: the
        // third request after it is entry 2, and entry 3 succeeds again. The tag and size rules
        // stay in force after a hit and fail two requests each.
        c.Arm();
        for (size_t i = 0; i < std::size(requests); ++i) {
            void* block = ExAllocatePoolWithTag(NonPagedPool, requests[i].Size, requests[i].Tag);
            EXPECT_EQ(block == nullptr, c.Fails[i]) << "request " << i;
            if (block) ExFreePoolWithTag(block, requests[i].Tag);
        }
    }
}

// What NoteFree copies out of one free. Block serves only for comparing addresses, since the
// memory behind it is gone by the time a test reads the record.
struct FreeSeen {
    const void* Block;
    size_t Bytes;
    ULONG Tag;
    unsigned char First;  // the block's first byte, not yet poisoned
};
// The observer's signature has no context argument, so its records go through a global. They
// outlive the test, which is why the user clears them first.
std::vector<FreeSeen> g_freesSeen;

// Runs within the free, while the block can still be read. It reads one byte without looking at
// the size, which holds because the pool refuses requests for zero bytes.
void NoteFree(const void* block, size_t bytes, ULONG tag) {
    g_freesSeen.push_back({block, bytes, tag, *static_cast<const unsigned char*>(block)});
}

TEST_F(PoolTest, FreeObserverSeesEachBlockBeforeItGoes) {
    g_freesSeen.clear();
    sim::test::SetPoolFreeObserver(&NoteFree);
    void* first = ExAllocatePoolWithTag(NonPagedPool, 40, kTag);
    void* second = ExAllocatePoolWithTag(PagedPool, 7, kOther);
    // Each block gets its own byte value, so the recorded first byte shows both that the right
    // block was read and that this happened before its contents were overwritten.
    std::memset(first, 0x11, 40);
    std::memset(second, 0x22, 7);
    ExFreePoolWithTag(first, kTag);
    // A free that asks for no tag check still reports the block's own tag.
    ExFreePoolWithTag(second, 0);
    ASSERT_EQ(g_freesSeen.size(), 2u);
    EXPECT_EQ(g_freesSeen[0].Block, first);
    EXPECT_EQ(g_freesSeen[0].Bytes, 40u);
    EXPECT_EQ(g_freesSeen[0].Tag, kTag);
    EXPECT_EQ(g_freesSeen[0].First, 0x11);
    EXPECT_EQ(g_freesSeen[1].Bytes, 7u);
    EXPECT_EQ(g_freesSeen[1].Tag, kOther);
    EXPECT_EQ(g_freesSeen[1].First, 0x22);
    // A fresh kernel watches no more.
    sim::ResetKernel();
    ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, kTag), kTag);
    EXPECT_EQ(g_freesSeen.size(), 2u);
}

// Restores the pool's fill, which outlives ResetKernel, whatever a test does.
class PoolFillTest : public PoolTest {
protected:
    // TearDown also runs when a failed ASSERT has left the test body early, where a restore at the
    // end of the body would be skipped.
    void TearDown() override { sim::SetPoolFill(true); }
};

TEST_F(PoolFillTest, NewPoolIsFilledUnlessTheFillIsOff) {
    ASSERT_TRUE(sim::PoolFill());
    auto* small = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 24, kTag));
    auto* large = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 8192, kTag));
    ASSERT_TRUE(small && large);
    EXPECT_EQ(std::vector<unsigned char>(small, small + 24), std::vector<unsigned char>(24, 0xA5));
    // Only the first page of a large block.
    EXPECT_EQ(std::vector<unsigned char>(large, large + 4096),
              std::vector<unsigned char>(4096, 0xA5));
    ExFreePoolWithTag(small, kTag);
    ExFreePoolWithTag(large, kTag);

    // Off, the mode survives a fresh kernel and the accounting still holds.
    sim::SetPoolFill(false);
    sim::ResetKernel();
    EXPECT_FALSE(sim::PoolFill());
    // Taken after the reset, so that the baseline belongs to the same kernel as the allocation
    // below.
    const sim::PoolUsage before = sim::PoolUsageForTag(kTag);
    void* block = ExAllocatePoolWithTag(PagedPool, 100, kTag);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, before.Blocks + 1);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Bytes, before.Bytes + 100);
    ExFreePoolWithTag(block, kTag);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, before.Blocks);
    sim::SetPoolFill(true);
    EXPECT_TRUE(sim::PoolFill());
}

// The pool checks every free whether it fills blocks or not.
using PoolDeathTest = PoolFillTest;

TEST_F(PoolDeathTest, BrokenFreesStopTheTest) {
    for (bool fill : {true, false}) {
        SCOPED_TRACE(fill ? "fill on" : "fill off");
        sim::SetPoolFill(fill);
        // The statement of a death test runs in a child process. The broken free ends that child,
        // and this process goes on to the next case with its own pool untouched.
        EXPECT_DEATH(
            {
                void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
                ExFreePoolWithTag(p, kOther);
            },
            "freed with the wrong tag");
        // Either the pool's own check or AddressSanitizer may be the first to notice the second
        // free, so the pattern accepts the message of each.
        EXPECT_DEATH(
            {
                void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
                ExFreePoolWithTag(p, kTag);
                ExFreePoolWithTag(p, kTag);
            },
            "freed twice|not from the pool|heap-use-after-free");
    }
}

TEST_F(PoolDeathTest, AZeroByteRequestIsAStop) {
    // In this style the child starts the test program anew and runs this test up to the statement,
    // instead of only forking. The loops run again there, so the child has the same fill mode and
    // pool type.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool fill : {true, false}) {
        sim::SetPoolFill(fill);
        for (POOL_TYPE type : {NonPagedPool, PagedPool}) {
            EXPECT_DEATH(ExAllocatePoolWithTag(type, 0, kTag),
                         "VERIFIER STOP: pool request for zero bytes: ExAllocatePoolWithTag, tag "
                         "0x74736554")
                << "pool type " << type << (fill ? ", fill on" : ", fill off");
        }
    }
}

TEST_F(PoolTest, EachBlockIsFreedAtTheLevelItsPoolAllows) {
    // Non-paged pool up to DISPATCH_LEVEL, paged pool up to APC_LEVEL.
    struct Case {
        POOL_TYPE Type;
        KIRQL Highest;
    };
    for (const Case& c : {Case{NonPagedPool, DISPATCH_LEVEL}, Case{PagedPool, APC_LEVEL}}) {
        void* block = ExAllocatePoolWithTag(c.Type, 8, kTag);
        ASSERT_NE(block, nullptr);
        // The level is raised only after the allocation, so the free is the one pool call made at
        // the highest level.
        sim::test::SetCurrentIrql(c.Highest);
        ExFreePoolWithTag(block, kTag);
        // Back to PASSIVE_LEVEL before the next round, which allocates from the paged pool and
        // must not do that at DISPATCH_LEVEL.
        sim::test::SetCurrentIrql(PASSIVE_LEVEL);
    }
    // Compared with zero and not with a snapshot, so this relies on no kTag block being alive when
    // the test starts.
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

}  // namespace
}  // namespace quorvel::simtest
