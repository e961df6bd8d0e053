// The registry callback over crafted parameter records: the class table, the
// complete name's fast paths, the object name query and its failures, the
// value-name rule, and a fault in each piece of foreign memory.
#include <climits>
#include <cstring>
#include <optional>

#include "RegistryMonitorTest.h"

namespace quorvel::regtest {
namespace {

// Each test builds a Parameters object for one notify class, bends some of its fields or strings,
// and hands the address of its record union to Deliver. Drain then returns what the callback
// queued, and the test compares names, info words and data. Every delivery must return
// STATUS_SUCCESS, so a dropped notification shows only in the queue, the debug lines and the pool
// usage. Faults and hooks live in the simulated kernel, outside the test's own variables, so they
// are set just before a delivery and cleared before the results are judged.
constexpr std::string_view kDataError =
    "QuorvelRegistryMonitor: ERROR can't allocate memory for setvalue data";

// Every parameter record a class can come with, in storage that outlives the
// notification.
struct Parameters {
    // The record points at the UNICODE_STRING headers below, and those point at characters kept
    // elsewhere, so a test that replaces one of these strings must also refresh its header before
    // delivering.
    std::u16string valueName = u"Val";
    std::u16string completeName = u"\\REGISTRY\\MACHINE\\Given";
    std::u16string newName = u"Renamed";
    UNICODE_STRING valueNameString{};
    UNICODE_STRING completeNameString{};
    UNICODE_STRING newNameString{};
    ULONG dword = 0x11223344;
    // The post-create and post-open record carries the address of this slot, not the key object
    // itself, so the callback has one more pointer to follow for those two classes.
    PVOID keyObjectSlot = nullptr;
    KEY_VALUE_ENTRY entry{};
    // The members share one address, so &record can be delivered for any class. Only the member
    // that belongs to the class under test should be written after construction, since a write
    // through another one overlays it.
    union {
        REG_DELETE_KEY_INFORMATION deleteKey;
        REG_SET_VALUE_KEY_INFORMATION setValue;
        REG_DELETE_VALUE_KEY_INFORMATION deleteValue;
        REG_SET_INFORMATION_KEY_INFORMATION setInformation;
        REG_RENAME_KEY_INFORMATION rename;
        REG_ENUMERATE_KEY_INFORMATION enumerateKey;
        REG_ENUMERATE_VALUE_KEY_INFORMATION enumerateValue;
        REG_QUERY_KEY_INFORMATION queryKey;
        REG_QUERY_VALUE_KEY_INFORMATION queryValue;
        REG_QUERY_MULTIPLE_VALUE_KEY_INFORMATION queryMultiple;
        REG_PRE_CREATE_KEY_INFORMATION preCreate;
        REG_POST_CREATE_KEY_INFORMATION postCreate;
        REG_KEY_HANDLE_CLOSE_INFORMATION close;
        REG_POST_OPERATION_INFORMATION post;
    } record;

    // Fills the union member that matches notifyClass with valid values, so a test only has to
    // change the field it is about. The record holds addresses of this object's own members; a
    // copy would still point into the original, which is why the crafting functions take it by
    // reference.
    Parameters(LONG notifyClass, PVOID keyObject) {
        // A union without an initializer starts with indeterminate bytes. Clearing the whole of it
        // makes every field that the switch leaves alone zero or null.
        std::memset(&record, 0, sizeof record);
        valueNameString = Counted(valueName);
        completeNameString = Counted(completeName);
        newNameString = Counted(newName);
        keyObjectSlot = keyObject;
        switch (notifyClass) {
            case RegNtPreSetValueKey:
                record.setValue.Object = keyObject;
                record.setValue.ValueName = &valueNameString;
                record.setValue.Type = REG_DWORD;
                record.setValue.Data = &dword;
                record.setValue.DataSize = sizeof dword;
                break;
            case RegNtPreDeleteValueKey:
                record.deleteValue.Object = keyObject;
                record.deleteValue.ValueName = &valueNameString;
                break;
            case RegNtPreSetInformationKey:
                record.setInformation.Object = keyObject;
                record.setInformation.KeySetInformationClass = KeyWriteTimeInformation;
                record.setInformation.KeySetInformation = &dword;
                record.setInformation.KeySetInformationLength = sizeof dword;
                break;
            case RegNtPreRenameKey:
                record.rename.Object = keyObject;
                record.rename.NewName = &newNameString;
                break;
            case RegNtPreEnumerateKey:
                record.enumerateKey.Object = keyObject;
                record.enumerateKey.KeyInformationClass = KeyNodeInformation;
                break;
            case RegNtPreEnumerateValueKey:
                record.enumerateValue.Object = keyObject;
                record.enumerateValue.KeyValueInformationClass = KeyValueFullInformation;
                break;
            case RegNtPreQueryKey:
                record.queryKey.Object = keyObject;
                record.queryKey.KeyInformationClass = KeyFullInformation;
                break;
            case RegNtPreQueryValueKey:
                record.queryValue.Object = keyObject;
                record.queryValue.ValueName = &valueNameString;
                record.queryValue.KeyValueInformationClass = KeyValuePartialInformation;
                break;
            case RegNtPreQueryMultipleValueKey:
                // The entry is filled in properly so that the missing record for this class,
                // expected in ClassTable, can't be blamed on a malformed parameter.
                entry.ValueName = &valueNameString;
                record.queryMultiple.Object = keyObject;
                record.queryMultiple.ValueEntries = &entry;
                record.queryMultiple.EntryCount = 1;
                break;
            case RegNtPreCreateKey:
            case RegNtPreOpenKey:
                // No key object is given here, because before the create or open there is none
                // yet; the record has only the requested name.
                record.preCreate.CompleteName = &completeNameString;
                break;
            case RegNtPostCreateKey:
            case RegNtPostOpenKey:
                record.postCreate.CompleteName = &completeNameString;
                record.postCreate.Object = &keyObjectSlot;
                record.postCreate.Status = STATUS_SUCCESS;
                break;
            default:  // delete key, handle close, and every post-operation record
                // The delete-key and handle-close structures also begin with Object, so writing
                // through post sets theirs too. Status lands on their next field, and as
                // STATUS_SUCCESS is zero that field stays null.
                record.post.Object = keyObject;
                record.post.Status = STATUS_SUCCESS;
                break;
        }
    }
};

// What one queued record must hold. ClassTable wraps it in an optional, where an empty optional
// means that the class must queue nothing at all.
struct Expected {
    ULONG info;
    std::u16string name;
    std::vector<uint8_t> data;
};

// Delivers a well-formed record for each class in the table and checks both sides of the rule:
// which classes are recorded, and what info word, name and data they carry.
TEST_F(RegistryMonitorTest, ClassTable) {
    const std::u16string key(kKeyPath);
    const std::u16string value = key + u"\\Val";
    // The DWORD 0x11223344 as it lies in little-endian memory: lowest byte 0x44 first, 0x11 last.
    const std::vector<uint8_t> dword = {0x44, 0x33, 0x22, 0x11};
    struct Row {
        LONG notifyClass;
        std::optional<Expected> record;
    };
    // Info is the value type for a set, the requested information class for a query or
    // enumeration, and 0 for the other recorded classes. Value operations append a backslash and
    // the value name to the key path; post-create and post-open report the complete name they were
    // given.
    std::vector<Row> rows = {
        {-1, {}},
        {RegNtPreDeleteKey, Expected{0, key, {}}},
        {RegNtPreSetValueKey, Expected{REG_DWORD, value, dword}},
        {RegNtPreDeleteValueKey, Expected{0, value, {}}},
        {RegNtPreSetInformationKey, {}},
        {RegNtPreRenameKey, {}},
        {RegNtPreEnumerateKey, Expected{KeyNodeInformation, key, {}}},
        {RegNtPreEnumerateValueKey, Expected{KeyValueFullInformation, key, {}}},
        {RegNtPreQueryKey, Expected{KeyFullInformation, key, {}}},
        {RegNtPreQueryValueKey, Expected{KeyValuePartialInformation, value, {}}},
        {RegNtPreQueryMultipleValueKey, {}},
        {RegNtPreCreateKey, {}},
        {RegNtPostCreateKey, Expected{0, u"\\REGISTRY\\MACHINE\\Given", {}}},
        {RegNtPreOpenKey, {}},
        {RegNtPostOpenKey, Expected{0, u"\\REGISTRY\\MACHINE\\Given", {}}},
        {RegNtPreKeyHandleClose, Expected{0, key, {}}},
    };
    // Every class from RegNtPostDeleteKey up to and including the MaxRegNtNotifyClass bound must
    // be ignored. The loop follows the header's enumeration, so classes added below that bound are
    // covered without editing the table.
    for (LONG notifyClass = RegNtPostDeleteKey; notifyClass <= MaxRegNtNotifyClass; ++notifyClass) {
        rows.push_back({notifyClass, {}});
    }
    // With the -1 row above, the two extremes check that a class far outside the enumeration, on
    // either side, is ignored and not used as an index or wrapped into a valid one.
    rows.push_back({INT_MAX, {}});
    rows.push_back({INT_MIN, {}});

    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "class " << row.notifyClass);
        Parameters parameters(row.notifyClass, KeyObject());
        // Every call takes the key-name buffer first and reads the clock.
        std::vector<SIZE_T> allocations;
        // The predicate always answers false, so nothing fails; it serves only to note the size of
        // each allocation under the driver's tag, in order.
        sim::PoolFailWhen([&](POOL_TYPE, SIZE_T size, ULONG tag) {
            if (tag == kTag) allocations.push_back(size);
            return false;
        });
        int clockReads = 0;
        sim::SetClockReadHook([&] { ++clockReads; });
        EXPECT_EQ(Deliver(row.notifyClass, &parameters.record), STATUS_SUCCESS);
        // The hook and the pool predicate capture locals of this iteration by reference. Both must
        // be removed before those go out of scope, or a later clock read or allocation would write
        // to dead stack memory.
        sim::SetClockReadHook(nullptr);
        sim::PoolClearFaults();
        // An assertion and not an expectation, because the next line reads element 0.
        ASSERT_FALSE(allocations.empty());
        // 0xFFFE is 65534 bytes, the largest even length a UNICODE_STRING's 16-bit byte count can
        // hold, or 32767 UTF-16 units. Ignored classes take this buffer too.
        EXPECT_EQ(allocations[0], SIZE_T{0xFFFE});
        EXPECT_GE(clockReads, 1);

        const std::vector<Record> records = Drain();
        if (!row.record) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].NotifyClass, row.notifyClass);
        EXPECT_EQ(records[0].Info, row.record->info);
        EXPECT_TRUE(records[0].Name == row.record->name);
        EXPECT_EQ(records[0].Data, row.record->data);
        EXPECT_EQ(records[0].ProcessId, sim::CurrentProcessId());
    }
    EXPECT_TRUE(LinesContaining("QuorvelRegistryMonitor").empty());
}

TEST_F(RegistryMonitorTest, AnyClassWordIsCarriedAsWritten) {
    // The caller's record may hold any 32-bit word where an information
    // class belongs; the record carries it unchanged.
    struct Row {
        LONG notifyClass;
        size_t classOffset;
    };
    const Row rows[] = {
        {RegNtPreEnumerateKey, offsetof(REG_ENUMERATE_KEY_INFORMATION, KeyInformationClass)},
        {RegNtPreEnumerateValueKey,
         offsetof(REG_ENUMERATE_VALUE_KEY_INFORMATION, KeyValueInformationClass)},
        {RegNtPreQueryKey, offsetof(REG_QUERY_KEY_INFORMATION, KeyInformationClass)},
        {RegNtPreQueryValueKey,
         offsetof(REG_QUERY_VALUE_KEY_INFORMATION, KeyValueInformationClass)},
    };
    for (const Row& row : rows) {
        for (const ULONG word : {ULONG{0xFFFFFFFF}, ULONG{0x80000000}, ULONG{99}}) {
            SCOPED_TRACE(testing::Message() << "class " << row.notifyClass << ", word " << word);
            Parameters parameters(row.notifyClass, KeyObject());
            // The bytes are copied in because these words need not be valid values of the
            // enumeration type. 0xFFFFFFFF and 0x80000000 are negative when read as signed, so a
            // signed range check or a widening on the way to Info would show up.
            std::memcpy(reinterpret_cast<uint8_t*>(&parameters.record) + row.classOffset, &word,
                        sizeof word);
            EXPECT_EQ(Deliver(row.notifyClass, &parameters.record), STATUS_SUCCESS);
            const std::vector<Record> records = Drain();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].Info, word);
        }
    }
}

TEST_F(RegistryMonitorTest, NoKeyNameBufferNoWork) {
    // Without its key-name buffer a call returns at once: no clock reading,
    // no record, no message, nothing held.
    sim::PoolFailSize(0xFFFE);
    int clockReads = 0;
    sim::SetClockReadHook([&] { ++clockReads; });
    EXPECT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    sim::SetClockReadHook(nullptr);
    sim::PoolClearFaults();
    EXPECT_EQ(clockReads, 0);
    EXPECT_EQ(QueuedEntries(), 0u);
    EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
    EXPECT_TRUE(sim::DebugLines().empty());
}

// The created or opened key is recorded only when the status is not negative as a signed 32-bit
// number. STATUS_OBJECT_NAME_EXISTS is 0x40000000 and passes; STATUS_BUFFER_OVERFLOW is
// 0x80000005, has the top bit set and fails.
TEST_F(RegistryMonitorTest, PostCreateAndOpenFollowTheStatus) {
    const std::vector<std::pair<NTSTATUS, bool>> statuses = {
        {STATUS_SUCCESS, true},
        {STATUS_OBJECT_NAME_EXISTS, true},  // informational: a key was opened
        {STATUS_BUFFER_OVERFLOW, false},    // a warning is negative
        {STATUS_OBJECT_NAME_NOT_FOUND, false},
        {STATUS_ACCESS_DENIED, false},
    };
    for (LONG notifyClass : {RegNtPostCreateKey, RegNtPostOpenKey}) {
        for (const auto& [status, recorded] : statuses) {
            SCOPED_TRACE(testing::Message() << notifyClass << " " << std::hex << status);
            Parameters parameters(notifyClass, KeyObject());
            parameters.record.postCreate.Status = status;
            EXPECT_EQ(Deliver(notifyClass, &parameters.record), STATUS_SUCCESS);
            EXPECT_EQ(Drain().size(), recorded ? 1u : 0u);
        }
    }
}

// The complete name is recorded as given when it starts with a backslash, a percent sign or
// exactly "TRY\" in capitals. Anything else, such as a relative name, falls back to the name
// queried from the key object.
TEST_F(RegistryMonitorTest, CompleteNameFastPaths) {
    const std::u16string key(kKeyPath);
    struct Case {
        const char* name;
        std::u16string completeName;
        // Kept apart from the string itself so that a row can place characters beyond the counted
        // length. For "TRY\" with 3 units, Length is 6 bytes while the buffer holds 8, and the
        // backslash must not be seen.
        USHORT lengthUnits;  // units counted by the string's length
        std::u16string recorded;
    };
    const std::u16string tryName = u"TRY\\Software";
    const std::vector<Case> cases = {
        {"backslash", u"\\REGISTRY\\MACHINE\\Given", 23, u"\\REGISTRY\\MACHINE\\Given"},
        {"backslash alone", u"\\", 1, u"\\"},
        {"percent", u"%SystemRoot%\\x", 14, u"%SystemRoot%\\x"},
        {"TRY and backslash", tryName, 12, tryName},
        {"TrY and backslash", u"TrY\\Software", 12, key},
        {"TRX and backslash", u"TRX\\Software", 12, key},
        {"TRY without backslash", u"TRY", 3, key},
        {"TRY, the backslash beyond the length", u"TRY\\", 3, key},
        {"backslash beyond the length", u"\\x", 0, key},
        {"relative", u"Software\\Quorvel", 16, key},
        {"empty", u"", 0, key},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parameters parameters(RegNtPostCreateKey, KeyObject());
        parameters.completeName = c.completeName;
        // Assigning the string may have moved its characters, so the header is rebuilt by hand
        // here; its Length comes from the row and not from the string.
        parameters.completeNameString.Buffer = parameters.completeName.data();
        parameters.completeNameString.Length = static_cast<USHORT>(c.lengthUnits * 2);
        parameters.completeNameString.MaximumLength =
            static_cast<USHORT>(parameters.completeName.size() * 2);
        EXPECT_EQ(Deliver(RegNtPostCreateKey, &parameters.record), STATUS_SUCCESS);
        const std::vector<Record> records = Drain();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].Name == c.recorded);
    }
    // No complete name at all: the key object's name.
    Parameters parameters(RegNtPostOpenKey, KeyObject());
    parameters.record.postCreate.CompleteName = nullptr;
    EXPECT_EQ(Deliver(RegNtPostOpenKey, &parameters.record), STATUS_SUCCESS);
    const std::vector<Record> records = Drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].Name == key);
}

// The object name is fetched in two passes: the first is refused with STATUS_INFO_LENGTH_MISMATCH
// and tells the size, the second fills a buffer of that size. Any other first answer, even
// success, ends in no record, as does a second answer that is not a success, a warning included.
TEST_F(RegistryMonitorTest, NameQueryFailuresGiveNoRecord) {
    // An inaccessible page whose address stands in for a key object that is not valid.
    uint8_t* unmapped = static_cast<uint8_t*>(sim::UserAlloc(sim::kPageSize));
    sim::UserProtect(unmapped, sim::kPageSize, sim::PageAccess::NoAccess);
    struct Case {
        const char* name;
        NTSTATUS first, second;  // name query answers; the real ones leave it alone
        bool failNameBuffer;
        PVOID keyObject;
        bool pagedOut = false;  // the key body readable, but not resident
    };
    const std::vector<Case> cases = {
        {"first pass succeeds", STATUS_SUCCESS, STATUS_SUCCESS, false, KeyObject()},
        {"first pass: buffer too small", STATUS_BUFFER_TOO_SMALL, STATUS_SUCCESS, false,
         KeyObject()},
        {"first pass: other failure", STATUS_INVALID_PARAMETER, STATUS_SUCCESS, false, KeyObject()},
        {"second pass fails", STATUS_INFO_LENGTH_MISMATCH, STATUS_INSUFFICIENT_RESOURCES, false,
         KeyObject()},
        {"second pass warns", STATUS_INFO_LENGTH_MISMATCH, STATUS_BUFFER_OVERFLOW, false,
         KeyObject()},
        {"name buffer not allocated", STATUS_INFO_LENGTH_MISMATCH, STATUS_SUCCESS, true,
         KeyObject()},
        {"invalid key object", STATUS_INFO_LENGTH_MISMATCH, STATUS_SUCCESS, false, unmapped},
        {"null key object", STATUS_INFO_LENGTH_MISMATCH, STATUS_SUCCESS, false, nullptr},
        {"key body paged out", STATUS_INFO_LENGTH_MISMATCH, STATUS_SUCCESS, false, KeyObject(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The injected answers are tied to the fixture's key object. Rows about something else
        // pass the mismatch and success pair, which lets the query run its normal course.
        sim::reg::SetNameQueryFault(KeyObject(), c.first, c.second);
        std::vector<SIZE_T> failed;
        if (c.failNameBuffer) {
            sim::PoolFailWhen([&](POOL_TYPE, SIZE_T size, ULONG tag) {
                // Lets the key-name buffer through and refuses just the first driver allocation
                // after it. Later ones succeed, so the size noted is the one that was denied.
                if (tag != kTag || size == 0xFFFE || !failed.empty()) return false;
                failed.push_back(size);
                return true;
            });
        }
        if (c.pagedOut) sim::test::SetPageResident(c.keyObject, false);
        REG_QUERY_KEY_INFORMATION info{};
        info.Object = c.keyObject;
        info.KeyInformationClass = KeyBasicInformation;
        EXPECT_EQ(Deliver(RegNtPreQueryKey, &info), STATUS_SUCCESS);
        // The key object is shared with the rows that follow and with the final check, so its page
        // has to be made resident again straight after the delivery.
        if (c.pagedOut) sim::test::SetPageResident(c.keyObject, true);
        sim::PoolClearFaults();
        sim::reg::ClearNameQueryFaults();
        if (c.failNameBuffer) {
            // The one block after the key-name buffer is the name buffer.
            ASSERT_EQ(failed.size(), 1u);
            // The name buffer must have room for the header and the path at two bytes per unit. A
            // 20-unit path, for instance, needs at least 40 bytes on top of the structure.
            EXPECT_GE(failed[0], sizeof(OBJECT_NAME_INFORMATION) + 2 * kKeyPath.size());
        }
        EXPECT_EQ(QueuedEntries(), 0u);
        // Each early exit must also give back the key-name buffer and any name buffer, so no block
        // under the tag may remain.
        EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
    }
    // A complete name does not save a key object the kernel calls invalid.
    Parameters parameters(RegNtPostCreateKey, unmapped);
    EXPECT_EQ(Deliver(RegNtPostCreateKey, &parameters.record), STATUS_SUCCESS);
    EXPECT_EQ(QueuedEntries(), 0u);
    EXPECT_TRUE(LinesContaining("QuorvelRegistryMonitor").empty());
    // With the faults gone the same key resolves again.
    ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    EXPECT_EQ(Drain().size(), 1u);
    sim::UserFree(unmapped);
}

// A named value is recorded as key path, backslash, value name. The default value, with its empty
// name, is recorded under the key path alone with info 0 and no data, even though the set row
// supplies REG_SZ and 8 bytes.
TEST_F(RegistryMonitorTest, ValueNameRule) {
    const std::u16string key(kKeyPath);
    struct Case {
        const char* name;
        LONG notifyClass;
        std::u16string valueName;
        ULONG type;
        size_t dataBytes;
        bool failDataCopy;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"set default value", RegNtPreSetValueKey, u"", REG_SZ, 8, false, {0, key, {}}},
        {"query default value", RegNtPreQueryValueKey, u"", 0, 0, false, {0, key, {}}},
        {"query named value",
         RegNtPreQueryValueKey,
         u"Name",
         0,
         0,
         false,
         {KeyValuePartialInformation, key + u"\\Name", {}}},
        {"delete named value",
         RegNtPreDeleteValueKey,
         u"Name",
         0,
         0,
         false,
         {0, key + u"\\Name", {}}},
        {"set zero bytes",
         RegNtPreSetValueKey,
         u"Empty",
         REG_SZ,
         0,
         false,
         {REG_SZ, key + u"\\Empty", {}}},
        {"set three bytes",
         RegNtPreSetValueKey,
         u"Three",
         REG_BINARY,
         3,
         false,
         {REG_BINARY, key + u"\\Three", {}}},
        {"set one MiB",
         RegNtPreSetValueKey,
         u"Big",
         REG_BINARY,
         1 << 20,
         false,
         {REG_BINARY, key + u"\\Big", {}}},
        {"data copy not allocated",
         RegNtPreSetValueKey,
         u"Lost",
         REG_DWORD,
         777,
         true,
         {REG_DWORD, key + u"\\Lost", {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data(c.dataBytes);
        // The pattern gives 1, 8, 15 and so on, modulo 256. As 7 is odd, all 256 byte values occur
        // before it repeats, so a shifted, zeroed or cut copy differs from the source.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        Parameters parameters(c.notifyClass, KeyObject());
        parameters.valueName = c.valueName;
        // The header built by the constructor describes the old name, so it is made again after
        // the assignment.
        parameters.valueNameString = Counted(parameters.valueName);
        if (c.notifyClass == RegNtPreSetValueKey) {
            parameters.record.setValue.Type = c.type;
            // For the zero-byte row data() may be null, which is acceptable together with a
            // DataSize of 0.
            parameters.record.setValue.Data = data.data();
            parameters.record.setValue.DataSize = static_cast<ULONG>(data.size());
        }
        // The copy is expected to be allocated at exactly DataSize. Refusing 777 bytes therefore
        // hits the data copy alone, and the key-name buffer and the record still get their memory.
        if (c.failDataCopy) sim::PoolFailSize(c.dataBytes);
        sim::ClearDebugLines();
        EXPECT_EQ(Deliver(c.notifyClass, &parameters.record), STATUS_SUCCESS);
        sim::PoolClearFaults();
        // The whole list is compared, so a failed copy must log this one line once, and every
        // other row must log nothing.
        EXPECT_EQ(LinesContaining("QuorvelRegistryMonitor"),
                  c.failDataCopy ? std::vector<std::string>{std::string(kDataError)}
                                 : std::vector<std::string>{});
        const std::vector<Record> records = Drain();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].Info, c.expected.info);
        EXPECT_TRUE(records[0].Name == c.expected.name);
        // Losing the data copy does not lose the record: type and name still arrive, with empty
        // data. Bytes are expected only for a set on a named value whose copy could be allocated.
        const bool carriesData =
            c.notifyClass == RegNtPreSetValueKey && !c.valueName.empty() && !c.failDataCopy;
        EXPECT_EQ(records[0].Data, carriesData ? data : std::vector<uint8_t>{});
    }
}

// A fault anywhere in foreign memory drops that one notification: no record,
// no message, no block left, success returned.
TEST_F(RegistryMonitorTest, FaultInEachForeignFieldDropsTheRecord) {
    // Two pages: the second is not accessible; things placed at its start
    // fault, things running up to the end of the first fault half way.
    uint8_t* pages = static_cast<uint8_t*>(sim::UserAlloc(2 * sim::kPageSize));
    sim::UserProtect(pages + sim::kPageSize, sim::kPageSize, sim::PageAccess::NoAccess);
    void* const bad = pages + sim::kPageSize;
    // The same address as bad, typed as bytes so that rows can count back from the boundary: an
    // object placed at edge - n has exactly n readable bytes.
    uint8_t* const edge = pages + sim::kPageSize;  // first inaccessible byte

    struct Case {
        const char* name;
        LONG notifyClass;
        // Gets the parameters by reference and usually edits them in place. It returns a pointer
        // of its own because the first two rows deliver a record that lies in the guarded pages
        // instead.
        std::function<void*(Parameters&)> craft;  // returns the record to deliver
    };
    const std::vector<Case> cases = {
        {"parameter record", RegNtPreSetValueKey, [&](Parameters&) { return bad; }},
        {"parameter record cut by the page end", RegNtPreSetValueKey,
         [&](Parameters& p) {
             // Object and ValueName readable, the rest not.
             void* at = edge - 2 * sizeof(PVOID);
             std::memcpy(at, &p.record.setValue, 2 * sizeof(PVOID));
             return at;
         }},
        {"value name header", RegNtPreSetValueKey,
         [&](Parameters& p) {
             p.record.setValue.ValueName = static_cast<PUNICODE_STRING>(bad);
             return &p.record;
         }},
        {"value name characters", RegNtPreQueryValueKey,
         [&](Parameters& p) {
             // The record refers to this header by address, so changing the header is enough to
             // redirect what the callback reads.
             p.valueNameString.Buffer = static_cast<PWCH>(bad);
             return &p.record;
         }},
        {"value name characters cut by the page end", RegNtPreDeleteValueKey,
         [&](Parameters& p) {
             std::memcpy(edge - 4, u"Va", 4);
             p.valueNameString.Buffer = reinterpret_cast<PWCH>(edge - 4);
             // The length is in bytes: 8 means four units, of which only "Va" is readable, so the
             // copy faults after the second unit.
             p.valueNameString.Length = p.valueNameString.MaximumLength = 8;
             return &p.record;
         }},
        {"set-value data", RegNtPreSetValueKey,
         [&](Parameters& p) {
             p.record.setValue.Data = bad;
             return &p.record;
         }},
        {"set-value data cut by the page end", RegNtPreSetValueKey,
         [&](Parameters& p) {
             p.record.setValue.Data = edge - 100;
             // The first 100 bytes can be read and the other 100 can't. A copy begun into a pool
             // block has to be abandoned and that block freed, which the usage check below would
             // catch.
             p.record.setValue.DataSize = 200;
             return &p.record;
         }},
        {"complete name header", RegNtPostCreateKey,
         [&](Parameters& p) {
             p.record.postCreate.CompleteName = static_cast<PUNICODE_STRING>(bad);
             return &p.record;
         }},
        {"complete name characters", RegNtPostCreateKey,
         [&](Parameters& p) {
             p.completeNameString.Buffer = static_cast<PWCH>(bad);
             return &p.record;
         }},
        {"complete name cut by the page end", RegNtPostOpenKey,
         [&](Parameters& p) {
             std::memcpy(edge - 4, u"\\R", 4);
             p.completeNameString.Buffer = reinterpret_cast<PWCH>(edge - 4);
             // Twenty units are claimed and two are readable. The leading backslash passes the
             // prefix test, so the fault comes later, while the rest of the name is being read.
             p.completeNameString.Length = p.completeNameString.MaximumLength = 40;
             return &p.record;
         }},
        {"key object location", RegNtPostOpenKey,
         [&](Parameters& p) {
             // The complete name in this record is intact and would do for a record, yet the
             // unreadable slot alone must drop the notification.
             p.record.postCreate.Object = bad;
             return &p.record;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parameters parameters(c.notifyClass, KeyObject());
        // The crafted record may point into both parameters and the guarded pages, so both must
        // stay alive until Deliver returns.
        void* record = c.craft(parameters);
        sim::ClearDebugLines();
        EXPECT_EQ(Deliver(c.notifyClass, record), STATUS_SUCCESS);
        EXPECT_EQ(QueuedEntries(), 0u);
        EXPECT_EQ(sim::PoolUsageForTag(kTag).Blocks, 0);
        // Stricter than a search for the driver's prefix: no debug line of any kind may appear.
        EXPECT_TRUE(sim::DebugLines().empty());
    }
    // The driver goes on as before.
    ASSERT_EQ(NotifyQueryKey(), STATUS_SUCCESS);
    EXPECT_EQ(Drain().size(), 1u);
    sim::UserFree(pages);
}

}  // namespace
}  // namespace quorvel::regtest
