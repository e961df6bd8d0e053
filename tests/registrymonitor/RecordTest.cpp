// The record as the client receives it: layout, name and data sizes at their
// limits, arrival time and process, and what a failed allocation leaves.
#include <cstring>

#include "RegistryMonitorTest.h"
#include "platform/safestring.h"

namespace quorvel::regtest {
namespace {

// A key-name buffer of the driver's kind holding `units` units.
struct KeyName {
    explicit KeyName(std::u16string content) {
        EXPECT_TRUE(TakeKeyNameBuffer(&string));
        UNICODE_STRING source = Counted(content);
        RtlUnicodeStringCopy(&string, &source);
    }
    ~KeyName() { ReleaseKeyNameBuffer(&string); }
    UNICODE_STRING string{};
};

// A data copy as the callback takes it: pool of the driver's tag.
PVOID DataCopy(const std::vector<uint8_t>& bytes) {
    PVOID copy = ExAllocatePoolWithTag(NonPagedPool, bytes.size(), kTag);
    std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

LARGE_INTEGER LocalNow() {
    LARGE_INTEGER system, local;
    KeQuerySystemTime(&system);
    ExSystemTimeToLocalTime(&system, &local);
    return local;
}

template <typename T>
T At(const RegistryEvent* record, size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(record) + offset, sizeof value);
    return value;
}

TEST_F(RegistryKernelTest, RecordLayoutIsTheWireFormat) {
    SKIP_IN_IMAGE_FORM();
    sim::AttachToProcess process(1234);
    KeyName name(u"\\REGISTRY\\MACHINE\\K");
    LARGE_INTEGER arrival;
    arrival.QuadPart = sim::SystemTimeFromUtc(2026, 7, 4, 9, 30, 15, 250);
    const std::vector<uint8_t> data = {0xde, 0xad, 0xbe};
    RegistryEvent* record =
        BuildRegistryEvent(RegNtPreSetValueKey, &arrival, &name.string, REG_BINARY, DataCopy(data),
                           static_cast<ULONG>(data.size()));
    ASSERT_NE(record, nullptr);

    EXPECT_EQ(At<LONG>(record, 0), RegNtPreSetValueKey);
    TIME_FIELDS expectedTime;
    RtlTimeToTimeFields(&arrival, &expectedTime);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(record) + 4, &expectedTime, 16), 0);
    EXPECT_EQ(At<CSHORT>(record, 4), 2026);
    EXPECT_EQ(At<CSHORT>(record, 14), 15);   // Second
    EXPECT_EQ(At<CSHORT>(record, 16), 250);  // Milliseconds
    EXPECT_EQ(At<ULONG>(record, 20), 1234u);
    EXPECT_EQ(At<ULONG>(record, 24), ULONG{REG_BINARY});
    EXPECT_EQ(At<ULONG>(record, 28), 3u);
    EXPECT_EQ(At<ULONG>(record, 32), 19u * 2 + 2);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(record) + 36, name.string.Buffer, 38), 0);
    EXPECT_EQ(At<USHORT>(record, 36 + 38), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(record) + 36 + 40, data.data(), 3), 0);
    EXPECT_EQ(RegistryEventLength(record), 36u + 40 + 3);
    // The data copy went into the record: only the record is left.
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 1 + 1);  // record + key-name buffer
    FreeRegistryEvent(record);
}

TEST_F(RegistryKernelTest, RecordSizesAtTheirLimits) {
    SKIP_IN_IMAGE_FORM();
    struct Case {
        const char* name;
        std::u16string keyName;
        std::u16string valueName;  // appended as the callback does, when not empty
        size_t dataBytes;
        ULONG nameSize;
        std::u16string expectedName;
    };
    const std::u16string full(32767, u'f');
    const std::u16string almost(32766, u'a');
    const std::vector<Case> cases = {
        {"empty name", u"", u"", 0, 2, u""},
        {"empty name with data", u"", u"", 5, 2, u""},
        {"32767 units leave no room", full, u"Value", 0, 65536, full},
        {"32766 units take the separator only", almost, u"Value", 0, 65536, almost + u"\\"},
        {"odd total length", u"\\REGISTRY\\USER\\k", u"v", 3, 2 * 18 + 2,
         u"\\REGISTRY\\USER\\k\\v"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyName name(c.keyName);
        if (!c.valueName.empty()) {
            std::u16string value = c.valueName;
            UNICODE_STRING counted = Counted(value);
            AppendValueName(&name.string, &counted);
        }
        std::vector<uint8_t> data(c.dataBytes);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
        LARGE_INTEGER arrival = LocalNow();
        RegistryEvent* record = BuildRegistryEvent(RegNtPreSetValueKey, &arrival, &name.string, 0,
                                                   data.empty() ? nullptr : DataCopy(data),
                                                   static_cast<ULONG>(data.size()));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->NameSize, c.nameSize);
        EXPECT_EQ(record->DataSize, c.dataBytes);
        const size_t total = 36 + c.nameSize + c.dataBytes;
        EXPECT_EQ(RegistryEventLength(record), total);
        const std::vector<Record> decoded =
            DecodeRecords(reinterpret_cast<const uint8_t*>(record), total);
        ASSERT_EQ(decoded.size(), 1u);
        EXPECT_TRUE(decoded[0].Name == c.expectedName);
        EXPECT_EQ(decoded[0].Data, data);
        FreeRegistryEvent(record);
    }
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
}

TEST_F(RegistryKernelTest, FailedRecordAllocationFreesTheDataCopy) {
    SKIP_IN_IMAGE_FORM();
    KeyName name(u"\\REGISTRY\\MACHINE\\K");
    const size_t total = 36 + 40 + 16;
    sim::PoolFailSize(total);
    LARGE_INTEGER arrival = LocalNow();
    EXPECT_EQ(BuildRegistryEvent(RegNtPreSetValueKey, &arrival, &name.string, REG_BINARY,
                                 DataCopy(std::vector<uint8_t>(16, 1)), 16),
              nullptr);
    sim::PoolClearFaults();
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 1);  // the key-name buffer alone
}

TEST_F(RegistryKernelTest, RecordLengthThatWouldWrapIsAFailedAllocation) {
    SKIP_IN_IMAGE_FORM();
    // Nearly 4 GiB of data: 38 + name + data wraps in 32 bits. No block of the
    // wrapped size may be asked for, and the data copy goes.
    KeyName name(u"\\REGISTRY\\MACHINE\\K");
    std::vector<SIZE_T> asked;
    sim::PoolFailWhen([&](POOL_TYPE, SIZE_T size, ULONG tag) {
        if (tag == kTag) asked.push_back(size);
        return false;
    });
    PVOID copy = DataCopy(std::vector<uint8_t>(8, 1));  // stands for the huge copy
    asked.clear();
    LARGE_INTEGER arrival = LocalNow();
    EXPECT_EQ(BuildRegistryEvent(RegNtPreSetValueKey, &arrival, &name.string, REG_BINARY, copy,
                                 0xFFFFFFF0u),
              nullptr);
    sim::PoolClearFaults();
    EXPECT_TRUE(asked.empty()) << "asked for " << asked.front() << " bytes";
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 1);  // the key-name buffer alone
}

// Through the callback: the arrival time is read first and kept, the process
// is the one current when the record is built.
TEST_F(RegistryMonitorTest, TimeIsArrivalAndProcessIsAtBuild) {
    const LONGLONG arrival = sim::ClockNow();
    sim::SetCurrentProcessId(1200);
    bool first = true;
    sim::SetClockReadHook([&] {
        if (!first) return;
        first = false;
        // After the arrival reading: the clock moves on and the operation's
        // thread is seen in another process by the time the record is built.
        sim::ClockSetSystemTime(arrival + 5 * sim::kTicksPerSecond);
        sim::SetCurrentProcessId(1300);
    });
    ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    sim::SetClockReadHook(nullptr);
    sim::SetCurrentProcessId(4);
    const std::vector<Record> records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(SameTime(records[0].Time, LocalTimeFields(arrival)));
    EXPECT_EQ(records[0].ProcessId, 1300u);
}

TEST_F(RegistryMonitorTest, TimeIsLocal) {
    sim::SetTimeZoneBias(-2 * 3600 * sim::kTicksPerSecond);  // two hours east of UTC
    const LONGLONG now = sim::ClockNow();
    MarkPoll();
    ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    const std::vector<Record> records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(SameTime(records[0].Time, LocalTimeFields(now)));
    EXPECT_EQ(records[0].Time.Hour, 14);  // 12:00 UTC
}

TEST_F(RegistryMonitorTest, EmptyNameRecordIs38Bytes) {
    // A fast-path complete name the copy refuses (odd length) yields an
    // empty name.
    std::u16string text = u"\\x";
    UNICODE_STRING name{3, 4, text.data()};
    PVOID keyObject = KeyObject();
    REG_POST_OPEN_KEY_INFORMATION info{&name, &keyObject, STATUS_SUCCESS};
    ASSERT_EQ(Deliver(RegNtPostOpenKey, &info), STATUS_SUCCESS);
    const PollResult poll = Poll();
    ASSERT_EQ(poll.Records.size(), 1u);
    EXPECT_EQ(poll.Information, 38u);
    EXPECT_TRUE(poll.Records[0].Name.empty());
    EXPECT_TRUE(poll.Records[0].Data.empty());
}

TEST_F(RegistryMonitorTest, FailedRecordAllocationInTheCallbackLeavesNothing) {
    // Key path, "\", "Val", NUL, 16 bytes of data.
    const size_t total = 36 + 2 * (kKeyPath.size() + 4) + 2 + 16;
    sim::PoolFailSize(total);
    ASSERT_EQ(NotifySetValue(u"Val", REG_BINARY, std::vector<uint8_t>(16, 7)), STATUS_SUCCESS);
    sim::PoolClearFaults();
    EXPECT_EQ(QueuedEntries(), 0u);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
    EXPECT_TRUE(LinesContaining("QuorvelRegistryMonitor").empty());
}

}  // namespace
}  // namespace quorvel::regtest
