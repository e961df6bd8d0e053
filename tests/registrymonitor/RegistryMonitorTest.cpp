/*
 * Drives the registry monitor from both ends for its tests: it hands crafted notifications to the
 * registered callback, then reads the resulting records back through the client's device-control
 * request. What a poll returns goes through the decoder, which checks the byte stream before a
 * test sees a record. The fixture holds the state these helpers share: the test key, the loaded
 * driver, the client handle and the user buffer. Set-up acquires them in that order, because
 * opening the client needs the driver's link, and tear-down closes the client before it unloads
 * the driver.
 */
#include "RegistryMonitorTest.h"

#include <cstdio>
#include <cstring>

namespace quorvel::regtest {

// The walk stops at the first bad record, since the next offset comes from that record's own
// sizes. Records decoded before it are still returned.
std::vector<Record> DecodeRecords(const uint8_t* bytes, size_t length) {
    std::vector<Record> records;
    size_t offset = 0;
    while (offset < length) {
        if (length - offset < REGISTRY_EVENT_HEADER_SIZE) {
            ADD_FAILURE() << "a partial header at offset " << offset;
            break;
        }
        // Records are packed without padding, so one with an odd DataSize puts the next header at
        // an odd address; copying it out avoids a misaligned read.
        RegistryEvent header;
        std::memcpy(&header, bytes + offset, sizeof header);
        // Summed as size_t, so a huge DataSize does not wrap in 32 bits and slip past the bounds
        // check below.
        const size_t total =
            size_t{REGISTRY_EVENT_HEADER_SIZE} + header.NameSize + size_t{header.DataSize};
        if (header.NameSize < 2 || header.NameSize % 2 != 0 ||
            header.NameSize > REGISTRY_EVENT_MAX_NAME_SIZE || total > length - offset) {
            ADD_FAILURE() << "a malformed record at offset " << offset << ": NameSize "
                          << header.NameSize << ", DataSize " << header.DataSize;
            break;
        }
        Record record;
        record.NotifyClass = header.NotifyClass;
        record.Time = header.Time;
        record.ProcessId = header.ProcessId;
        record.Info = header.Info;
        const uint8_t* name = bytes + offset + REGISTRY_EVENT_HEADER_SIZE;
        // NameSize counts bytes and includes the NUL: 40 bytes are 19 units. The minimum of 2
        // checked above keeps this from going below zero.
        const size_t units = header.NameSize / 2 - 1;
        record.Name.resize(units);
        std::memcpy(record.Name.data(), name, units * 2);
        EXPECT_EQ(name[units * 2], 0) << "name without its NUL at offset " << offset;
        EXPECT_EQ(name[units * 2 + 1], 0) << "name without its NUL at offset " << offset;
        record.Data.assign(name + header.NameSize, name + header.NameSize + header.DataSize);
        record.Offset = offset;
        record.Length = total;
        records.push_back(std::move(record));
        offset += total;
    }
    return records;
}

std::vector<std::string> LinesContaining(std::string_view part) {
    std::vector<std::string> lines;
    for (std::string& line : sim::DebugLines()) {
        if (line.find(part) != std::string::npos) lines.push_back(std::move(line));
    }
    return lines;
}

// The code prints as a signed decimal: 0xC0000005 becomes -1073741819.
std::string ExceptionLine(NTSTATUS code) {
    char line[128];
    std::snprintf(line, sizeof line,
                  "QuorvelRegistryMonitor: EXCEPTION IOCTL_QUORVEL_GET_REGEVENTS - %d",
                  static_cast<int>(code));
    return line;
}

// The bias is subtracted, so it is negative east of UTC: with minus two hours, 12:00 UTC gives
// 14:00.
TIME_FIELDS LocalTimeFields(LONGLONG systemTime) {
    LARGE_INTEGER local;
    local.QuadPart = systemTime - sim::TimeZoneBias();
    TIME_FIELDS fields;
    RtlTimeToTimeFields(&local, &fields);
    return fields;
}

// TIME_FIELDS is eight 16-bit fields without padding, so comparing bytes compares the fields,
// weekday included.
bool SameTime(const TIME_FIELDS& a, const TIME_FIELDS& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The result points into text, which must outlive it and not be resized meanwhile. The sizes are
// 16-bit byte counts: 32767 units give 65534, the longest that fits.
UNICODE_STRING Counted(std::u16string& text) {
    UNICODE_STRING string;
    string.Length = static_cast<USHORT>(text.size() * 2);
    string.MaximumLength = static_cast<USHORT>(text.size() * 2);
    string.Buffer = text.data();
    return string;
}

HANDLE CreateKeyPath(std::u16string_view path) {
    HANDLE key = nullptr;
    size_t end = std::u16string_view(u"\\REGISTRY\\MACHINE").size();
    for (;;) {
        // The search starts past the backslash that follows MACHINE, so for kKeyPath the prefixes
        // end at SOFTWARE, Quorvel and Test in turn. The last search finds nothing, and the prefix
        // is then the whole path.
        end = path.find(u'\\', end + 1);
        const std::u16string_view prefix = path.substr(0, end);
        HANDLE next = nullptr;
        EXPECT_EQ(sim::reg::CreateKey(nullptr, prefix, &next), STATUS_SUCCESS)
            << std::string(prefix.begin(), prefix.end());
        if (key != nullptr) sim::reg::CloseKey(key);
        key = next;
        if (end == std::u16string_view::npos) return key;
    }
}

void RegistryKernelTest::SetUp() { sim::ResetKernel(); }

void RegistryMonitorTest::SetUp() {
    RegistryKernelTest::SetUp();
    // Created before the driver loads, so that making the key leaves no records in the queue.
    key_ = CreateKeyPath(kKeyPath);
    ASSERT_NE(key_, nullptr);
    ASSERT_EQ(LoadRegistryMonitor(&driver_), STATUS_SUCCESS);
    ASSERT_EQ(sim::ClientOpen(QUORVEL_REGISTRY_LINK_NAME, GENERIC_READ | GENERIC_WRITE,
                              sim::Token::Administrator, &client_),
              STATUS_SUCCESS);
    buffer_ = static_cast<uint8_t*>(sim::UserAlloc(kBigBuffer));
    // The first expiry comes at once; let it run before the test starts.
    sim::WaitForDpcs();
    sim::ClearDebugLines();
}

// Also runs after a set-up that failed half-way, hence the null checks. The pool is counted only
// after the unload, because records still queued hold blocks until then.
void RegistryMonitorTest::TearDown() {
    if (buffer_ != nullptr) sim::UserFree(buffer_);
    if (client_ != nullptr) {
        EXPECT_EQ(sim::ClientClose(client_), STATUS_SUCCESS);
    }
    if (driver_ != nullptr && !unloaded_) {
        EXPECT_EQ(sim::UnloadDriver(driver_), std::vector<std::string>{});
    }
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
    if (key_ != nullptr) sim::reg::CloseKey(key_);
}

NTSTATUS LoadRegistryMonitor(sim::Driver** driver) {
    return form::LoadDriver(RegistryDriverEntry, "QuorvelRegistryMonitor.sys",
                            u"QuorvelRegistryMonitor", driver);
}

// Through the driver object, so that the image's device is found as well.
RegistryMonitorExtension* RegistryMonitorTest::Extension() const {
    return RegistryMonitorExtensionOf(sim::DriverObjectOf(driver_)->DeviceObject);
}

// Fails if records were waiting, since this poll would have taken them from the test.
void RegistryMonitorTest::MarkPoll() { ASSERT_EQ(Poll().Information, 0u); }

size_t RegistryMonitorTest::QueuedEntries() const {
    RegistryMonitorExtension* extension = Extension();
    KIRQL irql;
    KeAcquireSpinLock(&extension->QueueLock, &irql);
    size_t linked = 0;
    // The list is circular and its head is not an entry: an empty queue's head links to itself and
    // counts as 0.
    for (PLIST_ENTRY link = extension->QueueHead.Flink; link != &extension->QueueHead;
         link = link->Flink) {
        ++linked;
    }
    KeReleaseSpinLock(&extension->QueueLock, irql);
    return linked;
}

PollResult RegistryMonitorTest::PollInto(void* output, ULONG length, ULONG code) {
    PollResult result;
    // A start value other than 0 tells a count the request never wrote from a reported 0. It also
    // exceeds kBigBuffer, so it is not decoded as a length.
    result.Information = 0xdeadbeef;
    result.Status =
        sim::ClientDeviceIoControl(client_, code, nullptr, 0, output, length, &result.Information);
    if (NT_SUCCESS(result.Status) && output != nullptr && result.Information <= length) {
        result.Records = DecodeRecords(static_cast<const uint8_t*>(output), result.Information);
    }
    return result;
}

PollResult RegistryMonitorTest::Poll(ULONG length) { return PollInto(buffer_, length); }

// Each record's Offset refers to the poll that brought it, so offsets can repeat in the joined
// list.
std::vector<Record> RegistryMonitorTest::Drain() {
    std::vector<Record> records;
    for (;;) {
        PollResult result = Poll();
        EXPECT_EQ(result.Status, STATUS_SUCCESS);
        if (result.Status != STATUS_SUCCESS || result.Information == 0) break;
        for (Record& record : result.Records) records.push_back(std::move(record));
    }
    return records;
}

NTSTATUS RegistryMonitorTest::Deliver(LONG notifyClass, void* parameters) {
    return sim::reg::DeliverNotification(notifyClass, parameters);
}

NTSTATUS RegistryMonitorTest::NotifyQueryKey(KEY_INFORMATION_CLASS infoClass) {
    REG_QUERY_KEY_INFORMATION info{};
    info.Object = KeyObject();
    info.KeyInformationClass = infoClass;
    return Deliver(RegNtPreQueryKey, &info);
}

NTSTATUS RegistryMonitorTest::NotifyPostOpen(std::u16string completeName, NTSTATUS status) {
    UNICODE_STRING name = Counted(completeName);
    // A post-open notification carries a pointer to the object pointer, unlike the pre-operation
    // ones here, which carry the object itself.
    PVOID keyObject = KeyObject();
    REG_POST_OPEN_KEY_INFORMATION info{};
    info.CompleteName = &name;
    info.Object = &keyObject;
    info.Status = status;
    return Deliver(RegNtPostOpenKey, &info);
}

NTSTATUS RegistryMonitorTest::NotifySetValue(std::u16string valueName, ULONG type,
                                             std::vector<uint8_t> data) {
    UNICODE_STRING name = Counted(valueName);
    REG_SET_VALUE_KEY_INFORMATION info{};
    info.Object = KeyObject();
    info.ValueName = &name;
    info.Type = type;
    info.Data = data.empty() ? nullptr : data.data();
    info.DataSize = static_cast<ULONG>(data.size());
    return Deliver(RegNtPreSetValueKey, &info);
}

// The shortest record, 38 bytes, is the 36-byte header and a lone NUL. An even length must stay
// within 65572, where the name reaches 32767 units.
void RegistryMonitorTest::QueueRecordOfLength(size_t length) {
    ASSERT_GE(length, 38u);
    const size_t before = QueuedEntries();
    if (length % 2 == 0) {
        std::u16string name = u"\\" + std::u16string((length - 38) / 2, u'n');
        // Cuts the extra unit that the leading backslash added: length 100 gives 31 units, and 38
        // gives an empty name.
        name.resize((length - 38) / 2);
        ASSERT_EQ(NotifyPostOpen(name), STATUS_SUCCESS);
    } else {
        // Key path, "\", "v", NUL: the rest is data.
        const size_t fixed = REGISTRY_EVENT_HEADER_SIZE + 2 * (kKeyPath.size() + 2) + 2;
        ASSERT_GT(length, fixed);
        ASSERT_EQ(NotifySetValue(u"v", REG_BINARY, std::vector<uint8_t>(length - fixed, 0xd7)),
                  STATUS_SUCCESS);
    }
    // The callback returns success even when it drops a record, so only the queue count shows that
    // one was added.
    ASSERT_EQ(QueuedEntries(), before + 1) << "the record of " << length << " bytes was refused";
}

}  // namespace quorvel::regtest
