// The client's poll: which requests get a record, what each completes with,
// and that a bad buffer fails that one request and loses nothing.
#include <sys/mman.h>

#include "ProcessMonitorTest.h"
#include "registrymonitor/RegistryEvent.h"

namespace quorvel::test {
namespace {

// A byte that still has this value counts as untouched. It is not zero, so stray zeroing would be
// noticed too.
constexpr unsigned char kFill = 0xA5;

enum class Buffer {
    User,            // the fixture's two writable pages
    SecondReadOnly,  // the same, its second page read-only
    ReadOnly,        // both pages read-only
    Kernel,          // an address outside user memory
};

struct PollCase {
    const char* Name;
    ULONG Code;
    Buffer Kind;
    // Applies to the fixture's pages only; the Kernel kind uses its array from the first byte.
    size_t Offset;  // into the buffer
    ULONG Length;
    NTSTATUS Status;
    // The expected byte count, which also tells the test how many bytes of the buffer may have
    // changed.
    ULONG_PTR Information;
    bool Dequeued;
};
void PrintTo(const PollCase& c, std::ostream* os) { *os << c.Name; }

constexpr ULONG kCode = IOCTL_QUORVEL_GET_PROCINFO;

class PollTest : public ProcessMonitorTest, public ::testing::WithParamInterface<PollCase> {};

// Runs one poll against a queue of exactly one record, then checks four things for each case: the
// completion, the queue, the debug output and every byte of the buffer.
TEST_P(PollTest, OneRecordAtMostAndABadRequestTakesNothing) {
    const PollCase c = GetParam();
    const ULONG child = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    sim::ClearDebugLines();
    // Filled while both pages are still writable; the protection is applied afterwards.
    std::memset(buffer_, kFill, 2 * sim::kPageSize);
    // An array on the test's own stack, which does not belong to the simulated user memory. It has
    // room for two records, so a write running past the first would still land in checked bytes.
    unsigned char kernelBuffer[2 * PROCESS_EVENT_SIZE];
    unsigned char* output = buffer_ + c.Offset;
    switch (c.Kind) {
        case Buffer::User:
            break;
        case Buffer::SecondReadOnly:
            sim::UserProtect(buffer_ + sim::kPageSize, sim::kPageSize, sim::PageAccess::ReadOnly);
            break;
        case Buffer::ReadOnly:
            sim::UserProtect(buffer_, 2 * sim::kPageSize, sim::PageAccess::ReadOnly);
            break;
        case Buffer::Kernel:
            output = kernelBuffer;
            std::memset(kernelBuffer, kFill, sizeof kernelBuffer);
            break;
    }

    const PollResult result = Poll(output, c.Length, c.Code);
    // Made writable again before the first check, because a failed ASSERT below leaves the test at
    // once.
    sim::UserProtect(buffer_, 2 * sim::kPageSize, sim::PageAccess::ReadWrite);

    EXPECT_EQ(result.Status, c.Status);
    EXPECT_EQ(result.Information, c.Information);
    EXPECT_EQ(QueuedEntries(), c.Dequeued ? 0u : 1u);
    // NTSTATUS is signed, so error and warning codes are negative. STATUS_UNSUCCESSFUL is left out
    // because a wrong code or a short length is refused silently, while a bad address ends in the
    // exception line. STATUS_DATATYPE_MISALIGNMENT, 0x80000002, is negative and expects a line
    // ending in 80000002.
    if (c.Status < 0 && c.Status != STATUS_UNSUCCESSFUL) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "QuorvelProcessMonitor: EXCEPTION IOCTL_QUORVEL_GET_PROCINFO - %08x",
                      static_cast<unsigned>(c.Status));
        EXPECT_EQ(sim::DebugLines(), std::vector<std::string>{line});
    } else {
        EXPECT_TRUE(sim::DebugLines().empty());
    }

    const unsigned char* seen = c.Kind == Buffer::Kernel ? kernelBuffer : buffer_;
    const size_t written = c.Information;
    const size_t start = c.Kind == Buffer::Kernel ? 0 : c.Offset;
    if (written != 0) {
        const ProcessEvent record = RecordFromBytes(seen + start);
        EXPECT_EQ(record.ProcessId, child);
        EXPECT_EQ(ImagePathOf(record), kNotepad);
    }
    // Nothing outside the one record is ever written.
    const size_t size = c.Kind == Buffer::Kernel ? sizeof kernelBuffer : 2 * sim::kPageSize;
    for (size_t i = 0; i < size; ++i) {
        // Skips the delivered record. For offset 4 and 2080 bytes written, bytes 4 to 2083 are
        // skipped, while 0 to 3 and everything from 2084 on must keep the fill. With nothing
        // written no byte is skipped.
        if (i >= start && i < start + written) continue;
        ASSERT_EQ(seen[i], kFill) << "byte " << i << " was written";
    }

    // A record that was not delivered is still the next one.
    if (!c.Dequeued) {
        const std::vector<ProcessEvent> records = Drain();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].ProcessId, child);
    }
}

// The rows give the record size as the literal 2080, so they fail if the delivered size ever
// changes. Each row with a foreign control code has an otherwise good buffer, so only the code can
// be the reason for the refusal.
INSTANTIATE_TEST_SUITE_P(
    Requests, PollTest,
    ::testing::Values(
        PollCase{"OneRecordExactly", kCode, Buffer::User, 0, 2080, STATUS_SUCCESS, 2080, true},
        PollCase{"LargeBufferGetsOneRecord", kCode, Buffer::User, 0, 4096, STATUS_SUCCESS, 2080,
                 true},
        PollCase{"AlignedToFourIsEnough", kCode, Buffer::User, 4, 2080, STATUS_SUCCESS, 2080, true},
        PollCase{"OneByteShort", kCode, Buffer::User, 0, 2079, STATUS_UNSUCCESSFUL, 0, false},
        PollCase{"NoBuffer", kCode, Buffer::User, 0, 0, STATUS_UNSUCCESSFUL, 0, false},
        PollCase{"RegistryMonitorCode", IOCTL_QUORVEL_GET_REGEVENTS, Buffer::User, 0, 2080,
                 STATUS_UNSUCCESSFUL, 0, false},
        PollCase{"AnyAccessCode", CTL_CODE(0x22, 0x802, METHOD_NEITHER, FILE_ANY_ACCESS),
                 Buffer::User, 0, 2080, STATUS_UNSUCCESSFUL, 0, false},
        PollCase{"OtherDeviceType", CTL_CODE(0x12, 0x802, METHOD_NEITHER, 3), Buffer::User, 0, 2080,
                 STATUS_UNSUCCESSFUL, 0, false},
        PollCase{"MisalignedByOne", kCode, Buffer::User, 1, 2080, STATUS_DATATYPE_MISALIGNMENT, 0,
                 false},
        PollCase{"MisalignedByTwo", kCode, Buffer::User, 2, 4000, STATUS_DATATYPE_MISALIGNMENT, 0,
                 false},
        PollCase{"ReadOnly", kCode, Buffer::ReadOnly, 0, 2080, STATUS_ACCESS_VIOLATION, 0, false},
        // The whole length the client names is probed, not just one record.
        PollCase{"TailReadOnly", kCode, Buffer::SecondReadOnly, 0, 8192, STATUS_ACCESS_VIOLATION, 0,
                 false},
        PollCase{"KernelAddress", kCode, Buffer::Kernel, 0, 2080, STATUS_ACCESS_VIOLATION, 0,
                 false}),
    [](const auto& info) { return std::string(info.param.Name); });

struct CopyFaultCase {
    const char* Name;
    // At exactly one page the first byte already faults. At 1000 bytes less, 1000 bytes of the
    // record fit before the fault. Both offsets keep the output aligned to four, so the request is
    // not refused for its alignment.
    size_t Offset;  // of the output in the two pages; the second page faults
};
void PrintTo(const CopyFaultCase& c, std::ostream* os) { *os << c.Name; }

class CopyFaultTest : public ProcessMonitorTest,
                      public ::testing::WithParamInterface<CopyFaultCase> {};

// Two records are queued because one could not show the order: a record put back at the tail would
// be delivered after the second.
TEST_P(CopyFaultTest, ARecordWhoseCopyFaultsIsDeliveredByTheNextPoll) {
    const CopyFaultCase c = GetParam();
    const ULONG first = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    const ULONG second = sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad);
    sim::ClearDebugLines();

    // The page must still be writable when the driver probes it. Were it read-only from the start,
    // the request would end at the probe, as in the TailReadOnly case, and never reach the copy.
    RevokeWriteAfterTheProbe(buffer_ + sim::kPageSize, sim::kPageSize);
    const PollResult faulted = Poll(buffer_ + c.Offset, PROCESS_EVENT_SIZE);
    // Restored before the queue is drained, so that the next polls meet an ordinary buffer.
    RestoreWrite(buffer_ + sim::kPageSize, sim::kPageSize);

    EXPECT_EQ(faulted.Status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(faulted.Information, 0u);
    EXPECT_EQ(sim::DebugLines(),
              std::vector<std::string>{
                  "QuorvelProcessMonitor: EXCEPTION IOCTL_QUORVEL_GET_PROCINFO - c0000005"});
    // Back in front, counted, and whole: the order is still the arrival order.
    EXPECT_EQ(QueuedEntries(), 2u);
    const std::vector<ProcessEvent> records = Drain();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].ProcessId, first);
    EXPECT_EQ(ImagePathOf(records[0]), kNotepad);
    EXPECT_EQ(records[1].ProcessId, second);
    // The record that was put back is freed once it has been delivered, like any other.
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, CopyFaultTest,
                         ::testing::Values(CopyFaultCase{"AtTheFirstByte", sim::kPageSize},
                                           CopyFaultCase{"HalfWayThrough", sim::kPageSize - 1000}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(ProcessMonitorTest, AnEmptyQueueGivesSuccessAndNothing) {
    std::memset(buffer_, kFill, sim::kPageSize);
    // The length is more than a record needs, so success with zero bytes can only mean that the
    // queue was empty.
    const PollResult result = Poll(buffer_, 4096);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 0u);
    for (size_t i = 0; i < sim::kPageSize; ++i) ASSERT_EQ(buffer_[i], kFill) << "byte " << i;
    EXPECT_TRUE(sim::DebugLines().empty());
}

TEST_F(ProcessMonitorTest, RecordsComeOnePerPollInArrivalOrder) {
    std::vector<ULONG> started;
    for (int i = 0; i < 5; ++i) {
        started.push_back(sim::ps::CreateProcess(sim::ps::kSystemProcessId, kNotepad));
    }
    std::vector<ULONG> delivered;
    for (const ProcessEvent& record : Drain()) delivered.push_back(record.ProcessId);
    // Comparing the whole vectors catches a lost, repeated or swapped record alike.
    EXPECT_EQ(delivered, started);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

}  // namespace
}  // namespace quorvel::test
