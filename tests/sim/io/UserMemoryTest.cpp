// The simulated user address space: ProbeForWrite over it, MmIsAddressValid,
// and real faults on its pages reaching a driver's guard.
#include <cstring>
#include <memory>

#include "sim/SimTest.h"

namespace quorvel::simtest {
namespace {

using UserMemoryTest = SimTest;

// The access of the middle page in a three-page block; the pages on both sides of it stay
// writable.
enum class Page1 { Writable, ReadOnly, Unmapped };

// One probe and the status it must raise. Offset and Length count from the stack buffer when
// Kernel is set, and they may run past the memory they start in, since a probe of a range does not
// need it to exist.
struct ProbeCase {
    const char* What;
    Page1 Middle;   // the access of the block's middle page
    bool Kernel;    // probe a stack address instead of the block
    size_t Offset;  // from the start of the three-page block
    size_t Length;
    ULONG Alignment;
    NTSTATUS Expected;
};

class ProbeForWriteTest : public SimTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeForWriteTest, RaisesWhatTheRealProbeRaises) {
    const ProbeCase& c = GetParam();
    auto* block = static_cast<char*>(sim::UserAlloc(3 * sim::kPageSize));
    char* middle = block + sim::kPageSize;
    // Protection works on whole pages, so a length of 1 changes the entire middle page.
    if (c.Middle == Page1::ReadOnly) sim::UserProtect(middle, 1, sim::PageAccess::ReadOnly);
    if (c.Middle == Page1::Unmapped) sim::UserProtect(middle, 1, sim::PageAccess::NoAccess);
    // The alignment makes the kernel cases certain: local + 0 is aligned, so only its address can
    // be at fault, and local + 1 is misaligned for 4 on every run.
    alignas(8) char local[16] = {};
    char* base = c.Kernel ? local : block;
    // ProbeCode turns the exception raised by the probe into a status, with STATUS_SUCCESS for
    // none.
    EXPECT_EQ(ProbeCode(base + c.Offset, c.Length, c.Alignment), c.Expected);
}

constexpr size_t kPage = sim::kPageSize;

// The cases fix the order of the checks. A length of 0 succeeds even for a misaligned kernel
// address, and alignment is judged before the address range. After that each page touched must be
// writable: a probe of 2 bytes at kPage - 1 has its second byte on the bad page and fails, while
// kPage bytes from 0 end just before it. In the last case 2 * kPage + kPage + 1 is one byte beyond
// the block.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ProbeForWriteTest,
    ::testing::Values(
        ProbeCase{"NothingToProbeEvenInTheKernel", Page1::Writable, true, 1, 0, 4, STATUS_SUCCESS},
        ProbeCase{"WholeWritableBlock", Page1::Writable, false, 0, 3 * kPage, 4, STATUS_SUCCESS},
        ProbeCase{"Misaligned", Page1::Writable, false, 2, 8, 4, STATUS_DATATYPE_MISALIGNMENT},
        ProbeCase{"MisalignedKernelAddressReportsAlignmentFirst", Page1::Writable, true, 1, 4, 4,
                  STATUS_DATATYPE_MISALIGNMENT},
        ProbeCase{"KernelAddress", Page1::Writable, true, 0, 8, 4, STATUS_ACCESS_VIOLATION},
        ProbeCase{"RunsPastTheUserRange", Page1::Writable, false, 0, SIZE_MAX / 2, 1,
                  STATUS_ACCESS_VIOLATION},
        ProbeCase{"ReadOnlyPageMidRange", Page1::ReadOnly, false, 0, 3 * kPage, 4,
                  STATUS_ACCESS_VIOLATION},
        ProbeCase{"UnmappedPageMidRange", Page1::Unmapped, false, 0, 3 * kPage, 4,
                  STATUS_ACCESS_VIOLATION},
        ProbeCase{"EndsJustBeforeTheBadPage", Page1::Unmapped, false, 0, kPage, 4, STATUS_SUCCESS},
        ProbeCase{"StartsOnTheLastByteBeforeTheBadPage", Page1::Unmapped, false, kPage - 1, 2, 1,
                  STATUS_ACCESS_VIOLATION},
        ProbeCase{"RunsIntoTheGuardPageBehindTheBlock", Page1::Writable, false, 2 * kPage,
                  kPage + 1, 1, STATUS_ACCESS_VIOLATION}),
    [](const ::testing::TestParamInfo<ProbeCase>& info) { return std::string(info.param.What); });

TEST_F(UserMemoryTest, AddressValidityFollowsTheMappings) {
    auto* block = static_cast<char*>(sim::UserAlloc(3 * sim::kPageSize));
    sim::UserProtect(block + sim::kPageSize, 1, sim::PageAccess::ReadOnly);
    sim::UserProtect(block + 2 * sim::kPageSize, 1, sim::PageAccess::NoAccess);
    auto* freed = static_cast<char*>(sim::UserAlloc(1));
    // Only the address is used from here on. Nothing is allocated from user memory afterwards, so
    // no new block can take its place before the check.
    sim::UserFree(freed);
    int local = 0;
    auto heap = std::make_unique<int>(0);
    const struct {
        const char* What;
        void* Address;
        BOOLEAN Valid;
    } cases[] = {
        {"null", nullptr, FALSE},
        {"writable user page", block, TRUE},
        {"read-only user page", block + sim::kPageSize, TRUE},
        {"unmapped user page", block + 2 * sim::kPageSize, FALSE},
        {"guard page", block + 3 * sim::kPageSize, FALSE},
        {"freed user block", freed, FALSE},
        {"stack", &local, TRUE},
        {"heap", heap.get(), TRUE},
        {"low page", reinterpret_cast<void*>(0x1000), FALSE},
    };
    // A read-only page counts as valid, because the question is whether an access to the address
    // would fault and not whether it may be written. Stack and heap addresses are valid too,
    // although they are not user memory.
    for (const auto& c : cases) EXPECT_EQ(MmIsAddressValid(c.Address), c.Valid) << c.What;
    // This test goes by where the range lies, not by its protection: the block counts in full
    // although its second page is read-only and its third has no access.
    EXPECT_TRUE(sim::IsUserRange(block, 3 * sim::kPageSize));
    EXPECT_FALSE(sim::IsUserRange(&local, sizeof local));
}

TEST_F(UserMemoryTest, BlocksComeBackZeroFilled) {
    auto* first = static_cast<unsigned char*>(sim::UserAlloc(100));
    // Leaves a trace that would show up below if the second block reused the first one's memory
    // without clearing it.
    std::memset(first, 0x5A, 100);
    sim::UserFree(first);
    auto* second = static_cast<unsigned char*>(sim::UserAlloc(100));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(second[i], 0) << i;
}

// Each case sets one flag, so the failure has a single cause.
struct FaultCase {
    const char* What;
    bool InputUnmapped;
    bool OutputReadOnly;
    bool OutputOnStack;
};

class ClientBufferFaultTest : public SimTest, public ::testing::WithParamInterface<FaultCase> {};

// The echo probes its output, then reads the input and writes the output:
// the probe's exception and a real fault both fail just that request.
TEST_P(ClientBufferFaultTest, FailsTheRequestWithTheFaultCode) {
    const FaultCase& c = GetParam();
    sim::Driver* driver = LoadEcho();
    HANDLE handle = OpenEcho();
    // Input and output are separate blocks, so changing the protection of one, which works on
    // whole pages, does not touch the other.
    auto* input = static_cast<char*>(sim::UserAlloc(16));
    auto* output = static_cast<char*>(sim::UserAlloc(16));
    char stackOutput[16] = {};
    // Must come before the protection changes: once the input has no access, this write would
    // fault in the test itself.
    std::memcpy(input, "abcdefghijklmnop", 16);
    if (c.InputUnmapped) sim::UserProtect(input, 16, sim::PageAccess::NoAccess);
    if (c.OutputReadOnly) sim::UserProtect(output, 16, sim::PageAccess::ReadOnly);
    ULONG_PTR information = 1;
    // The three cases end in the same status by two ways. A read-only output or one on the stack
    // is refused by the probe, while an unmapped input gets past the probe of the output and
    // faults when the driver reads it.
    EXPECT_EQ(sim::ClientDeviceIoControl(handle, IOCTL_ECHO, input, 16,
                                         c.OutputOnStack ? stackOutput : output, 16, &information),
              STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(information, 0u);
    // The driver goes on serving.
    sim::UserProtect(input, 16, sim::PageAccess::ReadWrite);
    // With both blocks accessible again, the same handle and the same buffers must now succeed, so
    // the earlier fault cost that one request and nothing else.
    sim::UserProtect(output, 16, sim::PageAccess::ReadWrite);
    EXPECT_EQ(sim::ClientDeviceIoControl(handle, IOCTL_ECHO, input, 16, output, 16, &information),
              STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(output, "abcdefghijklmnop", 16), 0);
    sim::ClientClose(handle);
    EXPECT_TRUE(sim::UnloadDriver(driver).empty());
}

INSTANTIATE_TEST_SUITE_P(Buffers, ClientBufferFaultTest,
                         ::testing::Values(FaultCase{"InputUnmapped", true, false, false},
                                           FaultCase{"OutputReadOnly", false, true, false},
                                           FaultCase{"OutputInKernelMemory", false, false, true}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.What);
                         });

}  // namespace
}  // namespace quorvel::simtest
