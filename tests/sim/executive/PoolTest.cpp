// Pool accounting, tag checks, fault injection and the verifier's pool rules.
#include <gtest/gtest.h>

#include "platform/sim/testing.h"

namespace quorvel::simtest {
namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"
constexpr ULONG kOther = 0x72687430;

class PoolTest : public ::testing::Test {
protected:
    void SetUp() override { sim::ResetKernel(); }
};

TEST_F(PoolTest, CountsLiveBlocksAndBytesPerTag) {
    const sim::PoolUsage before = sim::PoolUsageForTag(kTag);
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
    void* b = ExAllocatePoolWithTag(NonPagedPool, 28, kTag);
    void* c = ExAllocatePoolWithTag(NonPagedPool, 5, kOther);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, before.Blocks + 2);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Bytes, before.Bytes + 128);
    ExFreePoolWithTag(a, kTag);
    ExFreePoolWithTag(b, 0);  // tag 0 asks for no check
    ExFreePoolWithTag(c, kOther);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, before.Blocks);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Bytes, before.Bytes);
}

TEST_F(PoolTest, FaultInjectionRules) {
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
    const Request requests[] = {{16, kTag}, {32, kOther}, {64, kTag}, {16, kOther}};
    const Case cases[] = {
        {"none", [] {}, {false, false, false, false}},
        {"third from now", [] { sim::PoolFailNth(3); }, {false, false, true, false}},
        {"tag", [] { sim::PoolFailTag(kOther); }, {false, true, false, true}},
        {"size", [] { sim::PoolFailSize(16); }, {true, false, false, true}},
        {"predicate",
         [] {
             sim::PoolFailWhen(
                 [](POOL_TYPE, SIZE_T size, ULONG tag) { return size > 20 && tag == kTag; });
         },
         {false, false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        sim::PoolClearFaults();
        c.Arm();
        for (size_t i = 0; i < std::size(requests); ++i) {
            void* block = ExAllocatePoolWithTag(NonPagedPool, requests[i].Size, requests[i].Tag);
            EXPECT_EQ(block == nullptr, c.Fails[i]) << "request " << i;
            if (block) ExFreePoolWithTag(block, requests[i].Tag);
        }
    }
}

using PoolDeathTest = PoolTest;

TEST_F(PoolDeathTest, BrokenFreesStopTheTest) {
    EXPECT_DEATH(
        {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
            ExFreePoolWithTag(p, kOther);
        },
        "freed with the wrong tag");
    EXPECT_DEATH(
        {
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
            ExFreePoolWithTag(p, kTag);
            ExFreePoolWithTag(p, kTag);
        },
        "freed twice|not from the pool|heap-use-after-free");
}

TEST_F(PoolDeathTest, AZeroByteRequestIsAStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (POOL_TYPE type : {NonPagedPool, PagedPool}) {
        EXPECT_DEATH(ExAllocatePoolWithTag(type, 0, kTag),
                     "VERIFIER STOP: pool request for zero bytes: ExAllocatePoolWithTag, tag "
                     "0x74736554")
            << "pool type " << type;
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
        sim::test::SetCurrentIrql(c.Highest);
        ExFreePoolWithTag(block, kTag);
        sim::test::SetCurrentIrql(PASSIVE_LEVEL);
    }
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

}  // namespace
}  // namespace quorvel::simtest
