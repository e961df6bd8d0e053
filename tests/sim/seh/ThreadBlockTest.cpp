// Every thread that enters driver code has its own thread block at %fs: the
// exception list at 0 (empty to begin with), the stack bounds at 4 and 8,
// the block's own address at 0x18.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/sim/seh/seh.h"
#include "platform/sim/testing.h"

namespace quorvel::simtest {
namespace {

struct Block {
    uint32_t List = 0;
    uint32_t StackBase = 0;
    uint32_t StackLimit = 0;
    uint32_t Self = 0;
    bool LocalOnItsStack = false;
};

// The calling thread's block, as image code reads it.
Block ReadBlock() {
    Block block;
#if defined(__i386__)
    __asm__ volatile("movl %%fs:0, %0" : "=r"(block.List));
    __asm__ volatile("movl %%fs:4, %0" : "=r"(block.StackBase));
    __asm__ volatile("movl %%fs:8, %0" : "=r"(block.StackLimit));
    __asm__ volatile("movl %%fs:0x18, %0" : "=r"(block.Self));
#endif
    volatile int local = 0;
    const uintptr_t here = reinterpret_cast<uintptr_t>(&local);
    block.LocalOnItsStack = here >= block.StackLimit && here < block.StackBase;
    return block;
}

// The block a thread gets when the kernel enters a driver on it.
Block BlockOfDriverThread() {
    Block block;
    sim::test::RunAsDriverRoutine("routine", [&] { block = ReadBlock(); });
    return block;
}

class ThreadBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sim::seh::Supported()) GTEST_SKIP() << "image code runs only in the i386 build";
        sim::ResetKernel();
    }
};

TEST_F(ThreadBlockTest, ADriverThreadHasABlockOfItsOwn) {
    const Block main = BlockOfDriverThread();
    EXPECT_EQ(main.List, sim::seh::kEndOfList);
    EXPECT_NE(main.Self, 0u);
    EXPECT_TRUE(main.LocalOnItsStack);
    // Each thread made by the last one: a new thread inherits its creator's
    // descriptors, and each must still end up with its own block.
    std::vector<Block> blocks;
    std::function<void(int)> spawn = [&](int depth) {
        blocks.push_back(BlockOfDriverThread());
        if (depth > 0) std::thread(spawn, depth - 1).join();
    };
    std::thread(spawn, 4).join();
    ASSERT_EQ(blocks.size(), 5u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(blocks[i].List, sim::seh::kEndOfList);
        EXPECT_TRUE(blocks[i].LocalOnItsStack);
        EXPECT_NE(blocks[i].Self, main.Self);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(blocks[i].Self, blocks[j].Self);
    }
    // The main thread's block is as it was.
    EXPECT_EQ(BlockOfDriverThread().Self, main.Self);
}

}  // namespace
}  // namespace quorvel::simtest
