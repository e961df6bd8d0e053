// The guard catches what a kernel routine raises and what the guarded code
// really faults on, and the code after the guard goes on.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "platform/sim/testing.h"

namespace quorvel::simtest {
namespace {

class GuardTest : public ::testing::Test {
protected:
    void SetUp() override { sim::ResetKernel(); }
};

// Leaves 1 in reached if the raise cut the block short and 2 if execution ran on past it. It is
// volatile so that the value stored before the jump is still there afterwards.
NTSTATUS RaiseInside(NTSTATUS code, volatile int* reached) {
    NTSTATUS result = STATUS_SUCCESS;
    GUARD_TRY(Guard)
    *reached = 1;
    ExRaiseStatus(code);
    *reached = 2;
    GUARD_EXCEPT(Guard, Code)
    result = Code;
    GUARD_END(Guard)
    return result;
}

TEST_F(GuardTest, CatchesRaisedStatusWithItsCode) {
    // The last code is none of the kernel's usual ones: the guard must hand on whatever was
    // raised, without translating it.
    const NTSTATUS codes[] = {STATUS_ACCESS_VIOLATION, STATUS_DATATYPE_MISALIGNMENT,
                              (NTSTATUS)0xE0000001};
    for (NTSTATUS code : codes) {
        volatile int reached = 0;
        EXPECT_EQ(RaiseInside(code, &reached), code);
        EXPECT_EQ(reached, 1);
    }
}

TEST_F(GuardTest, CatchesRealFaultsAsAccessViolation) {
    const size_t page = 4096;
    void* region =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    // The second page allows no access, so touching it causes a real memory fault and not a
    // simulated raise.
    ASSERT_EQ(mprotect(static_cast<char*>(region) + page, page, PROT_NONE), 0);
    char local[64] = {};
    struct Case {
        const char* Name;
        bool Write;
    };
    for (const Case c : {Case{"read", false}, Case{"write", true}}) {
        SCOPED_TRACE(c.Name);
        volatile NTSTATUS status = STATUS_SUCCESS;
        volatile bool after = false;
        // A copy that starts on the good page and runs into the bad one.
        const FOREIGN_ADDRESS spanning = ForeignAddress(static_cast<char*>(region) + page - 16);
        // The copy starts 16 bytes before the bad page and is 64 long: 16 bytes are good and the
        // other 48 fault. The guard must therefore catch a fault in mid-copy.
        GUARD_TRY(Guard)
        if (c.Write) {
            ForeignWrite(spanning, local, sizeof local);
        } else {
            ForeignRead(local, spanning, sizeof local);
        }
        after = true;
        GUARD_EXCEPT(Guard, Code)
        status = Code;
        GUARD_END(Guard)
        EXPECT_EQ(status, STATUS_ACCESS_VIOLATION);
        EXPECT_FALSE(after);
    }
    munmap(region, 2 * page);
}

TEST_F(GuardTest, NestedGuardsUnwindToTheInnermost) {
    volatile int inner = 0, outer = 0;
    // The first raise must stop at Inner. Once that guard has ended, the second raise must find
    // Outer still in place.
    GUARD_TRY(Outer)
    GUARD_TRY(Inner)
    ExRaiseStatus(STATUS_INVALID_PARAMETER);
    GUARD_EXCEPT(Inner, Code)
    inner = Code;
    GUARD_END(Inner)
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    GUARD_EXCEPT(Outer, Code)
    outer = Code;
    GUARD_END(Outer)
    EXPECT_EQ(inner, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outer, STATUS_ACCESS_VIOLATION);
    // Nothing left on the stack: a raise now is unhandled.
    EXPECT_DEATH(ExRaiseStatus(STATUS_ACCESS_VIOLATION), "BUGCHECK 0x0000001E");
}

TEST_F(GuardTest, FaultRestoresTheIrqlOfTheGuard) {
    // The guarded code raises the IRQL and never lowers it, so only the guard's unwinding can
    // bring back the earlier level.
    KIRQL before = sim::test::CurrentIrql();
    GUARD_TRY(Guard)
    sim::test::SetCurrentIrql(APC_LEVEL);
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    GUARD_EXCEPT(Guard, Code)
    (void)Code;
    GUARD_END(Guard)
    EXPECT_EQ(sim::test::CurrentIrql(), before);
}

TEST_F(GuardTest, RaiseOutsideAnyGuardBugchecks) {
    // The bugcheck ends the process, so the raise runs in a child whose output is matched.
    EXPECT_DEATH(ExRaiseStatus(STATUS_ACCESS_VIOLATION), "BUGCHECK 0x0000001E");
}

}  // namespace
}  // namespace quorvel::simtest
