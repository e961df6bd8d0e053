// The drain as the client sees it: statuses, information and the records that
// come, for buffers of every awkward size and placement; and a fault half way
// through the copy, after which every record this poll took is queued again.
#include <sys/mman.h>

#include <cstring>

#include "RegistryMonitorTest.h"

namespace quorvel::regtest {
namespace {

struct DrainCase {
    std::string name;
    std::vector<size_t> queued;  // record lengths, oldest first
    ULONG length;                // the output buffer length
    size_t misalignment;         // bytes past a 4-aligned user address
    NTSTATUS status;
    std::vector<size_t> delivered;  // record lengths that come, in order
};

std::vector<size_t> LengthsOf(const std::vector<Record>& records) {
    std::vector<size_t> lengths;
    for (const Record& record : records) lengths.push_back(record.Length);
    return lengths;
}

std::vector<DrainCase> DrainCases() {
    std::vector<DrainCase> cases = {
        {"empty queue, 36 bytes", {}, 36, 0, STATUS_SUCCESS, {}},
        {"empty queue, a page", {}, 4096, 0, STATUS_SUCCESS, {}},
        {"36 bytes never hold a record", {40}, 36, 0, STATUS_BUFFER_TOO_SMALL, {}},
        {"37 bytes never hold a record", {40}, 37, 0, STATUS_BUFFER_TOO_SMALL, {}},
        {"a record exactly filling the buffer", {60}, 60, 0, STATUS_SUCCESS, {60}},
        {"115 bytes: two records, 5 bytes left", {50, 60, 70}, 115, 0, STATUS_SUCCESS, {50, 60}},
        {"150 bytes: the third is taken and returned",
         {50, 60, 70},
         150,
         0,
         STATUS_SUCCESS,
         {50, 60}},
        {"180 bytes: all three", {50, 60, 70}, 180, 0, STATUS_SUCCESS, {50, 60, 70}},
        // Reported, not passed off as an empty queue: the client grows its buffer.
        {"a head longer than the buffer is too big for it",
         {70, 40, 40},
         69,
         0,
         STATUS_BUFFER_TOO_SMALL,
         {}},
        {"records at odd offsets",
         {121, 60, 123, 125, 40},
         4096,
         0,
         STATUS_SUCCESS,
         {121, 60, 123, 125, 40}},
        {"never skips to a record that would fit", {50, 130, 40}, 120, 0, STATUS_SUCCESS, {50}},
        {"length 0 at an aligned address", {50}, 0, 0, STATUS_BUFFER_TOO_SMALL, {}},
        {"length 0 at a misaligned address", {50}, 0, 3, STATUS_BUFFER_TOO_SMALL, {}},
        {"misaligned large buffer", {50}, 4000, 2, STATUS_DATATYPE_MISALIGNMENT, {}},
    };
    for (ULONG length = 1; length < 36; ++length) {
        cases.push_back({"aligned, " + std::to_string(length) + " bytes",
                         {50},
                         length,
                         0,
                         STATUS_BUFFER_TOO_SMALL,
                         {}});
        for (size_t misalignment : {1, 2, 3}) {
            cases.push_back({"misaligned by " + std::to_string(misalignment) + ", " +
                                 std::to_string(length) + " bytes",
                             {50},
                             length,
                             misalignment,
                             STATUS_DATATYPE_MISALIGNMENT,
                             {}});
        }
    }
    return cases;
}

TEST_F(RegistryMonitorTest, DrainTable) {
    for (const DrainCase& c : DrainCases()) {
        SCOPED_TRACE(c.name);
        for (size_t length : c.queued) QueueRecordOfLength(length);
        sim::ClearDebugLines();
        std::memset(buffer_, 0xcc, 8192);
        PollResult poll = PollInto(buffer_ + 4 + c.misalignment, c.length);
        EXPECT_EQ(poll.Status, c.status);

        size_t deliveredBytes = 0;
        for (size_t length : c.delivered) deliveredBytes += length;
        EXPECT_EQ(poll.Information, NT_SUCCESS(c.status) ? deliveredBytes : 0u);
        EXPECT_EQ(LengthsOf(poll.Records), c.delivered);
        // Nothing before the records, nothing written behind the last one.
        EXPECT_EQ(buffer_[3 + c.misalignment], 0xcc);
        EXPECT_EQ(buffer_[4 + c.misalignment + deliveredBytes], 0xcc);

        const bool faulted = !NT_SUCCESS(c.status) && c.status != STATUS_BUFFER_TOO_SMALL;
        EXPECT_EQ(LinesContaining("QuorvelRegistryMonitor"),
                  faulted ? std::vector<std::string>{ExceptionLine(c.status)}
                          : std::vector<std::string>{});

        // What was not delivered waits, in order.
        std::vector<size_t> left(c.queued.begin() + c.delivered.size(), c.queued.end());
        EXPECT_EQ(LengthsOf(Drain()), left);
    }
}

TEST_F(RegistryMonitorTest, DrainPacksWholeRecordsUnchanged) {
    QueueRecordOfLength(121);  // a set value with one byte of data
    ASSERT_EQ(NotifySetValue(u"Three", REG_BINARY, {1, 2, 3}), STATUS_SUCCESS);
    ASSERT_EQ(NotifyPostOpen(u"\\REGISTRY\\USER\\S-1-5-21\\Software"), STATUS_SUCCESS);
    const PollResult poll = Poll(4096);
    ASSERT_EQ(poll.Status, STATUS_SUCCESS);
    ASSERT_EQ(poll.Records.size(), 3u);
    EXPECT_EQ(poll.Records[1].Offset, 121u);
    EXPECT_EQ(poll.Records[1].NotifyClass, RegNtPreSetValueKey);
    EXPECT_TRUE(poll.Records[1].Name == std::u16string(kKeyPath) + u"\\Three");
    EXPECT_EQ(poll.Records[1].Info, ULONG{REG_BINARY});
    EXPECT_EQ(poll.Records[1].Data, (std::vector<uint8_t>{1, 2, 3}));
    // Key path, "\", "Three", NUL and 3 bytes: 131 bytes, the next starts even.
    EXPECT_EQ(poll.Records[2].Offset, 121u + 131u);
    EXPECT_EQ(poll.Records[2].NotifyClass, RegNtPostOpenKey);
    EXPECT_TRUE(poll.Records[2].Name == u"\\REGISTRY\\USER\\S-1-5-21\\Software");
    EXPECT_EQ(poll.Information, poll.Records[2].Offset + poll.Records[2].Length);
}

TEST_F(RegistryMonitorTest, ProbeFailuresLeaveTheQueueUntouched) {
    QueueRecordOfLength(50);
    QueueRecordOfLength(60);
    uint8_t* readOnly = static_cast<uint8_t*>(sim::UserAlloc(sim::kPageSize));
    sim::UserProtect(readOnly, sim::kPageSize, sim::PageAccess::ReadOnly);
    uint8_t* halfMapped = static_cast<uint8_t*>(sim::UserAlloc(2 * sim::kPageSize));
    sim::UserProtect(halfMapped + sim::kPageSize, sim::kPageSize, sim::PageAccess::NoAccess);
    alignas(4) static uint8_t kernelMemory[256];

    struct Case {
        const char* name;
        void* buffer;
        ULONG length;
    };
    const std::vector<Case> cases = {
        {"read-only page", readOnly, 200},
        {"second page not accessible", halfMapped + sim::kPageSize - 100, 200},
        {"kernel memory", kernelMemory, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::ClearDebugLines();
        const PollResult poll = PollInto(c.buffer, c.length);
        EXPECT_EQ(poll.Status, STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(poll.Information, 0u);
        EXPECT_EQ(LinesContaining("EXCEPTION"),
                  std::vector<std::string>{ExceptionLine(STATUS_ACCESS_VIOLATION)});
        EXPECT_EQ(QueuedEntries(), 2u);
    }
    EXPECT_EQ(ExceptionLine(STATUS_ACCESS_VIOLATION),
              "QuorvelRegistryMonitor: EXCEPTION IOCTL_QUORVEL_GET_REGEVENTS - -1073741819");
    EXPECT_EQ(LengthsOf(Drain()), (std::vector<size_t>{50, 60}));
    sim::UserFree(readOnly);
    sim::UserFree(halfMapped);
}

TEST_F(RegistryMonitorTest, FaultHalfWayThroughTheCopyKeepsEveryRecord) {
    const std::vector<size_t> lengths = {50, 60, 70, 40};
    for (size_t length : lengths) QueueRecordOfLength(length);
    const int64_t blocks = sim::PoolUsageForTag(kTag).Blocks;

    // 80 bytes before a page boundary: the first record fits, the second runs
    // into the next page. That page loses its access after the probe, as when
    // another thread of the client unmaps it while the poll runs; the page
    // table the probe consults still says it is writable.
    uint8_t* page = buffer_ + sim::kPageSize;
    uint8_t* output = page - 80;
    ASSERT_EQ(mprotect(page, sim::kPageSize, PROT_NONE), 0);
    sim::ClearDebugLines();
    const PollResult poll = PollInto(output, 300);
    ASSERT_EQ(mprotect(page, sim::kPageSize, PROT_READ | PROT_WRITE), 0);

    EXPECT_EQ(poll.Status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(poll.Information, 0u);
    EXPECT_EQ(LinesContaining("QuorvelRegistryMonitor"),
              std::vector<std::string>{ExceptionLine(STATUS_ACCESS_VIOLATION)});
    // The first record did reach the buffer before the fault...
    const std::vector<Record> written = DecodeRecords(output, 50);
    ASSERT_EQ(written.size(), 1u);
    // ...and is back at the head with the others, in their order, whole.
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, blocks);
    const std::vector<Record> records = Drain();
    EXPECT_EQ(LengthsOf(records), lengths);
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records[0].Name == written[0].Name);
}

}  // namespace
}  // namespace quorvel::regtest
