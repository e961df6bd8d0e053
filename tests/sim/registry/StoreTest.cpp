// The in-memory tree: names, values, enumeration, rename and delete.
#include <cstring>
#include <string>
#include <vector>

#include "sim/registry/Recorder.h"

namespace quorvel::simtest {
namespace {

using sim::reg::ValueData;

// Exercises the simulated registry through the sim::reg calls and compares status codes, key
// paths, enumeration order and value bytes with what the store must give back. The fixture starts
// the kernel and keeps a handle to the SOFTWARE key, and the tests build what they need below it
// by relative name or reach it by absolute path. Tests close the handles they open, while the
// fixture closes its own before the kernel is torn down. Results are read back through a second
// handle, a different spelling or an enumeration where possible, so that a check does not rest on
// the call that made the change.
constexpr char16_t kBase[] = u"\\REGISTRY\\MACHINE\\SOFTWARE";

class StoreTest : public RegistryTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, because Create needs the kernel it starts.
        RegistryTest::SetUp();
        software_ = Create(kBase);
    }
    void TearDown() override {
        // A test may close this handle itself and set the member to null, so null means nothing is
        // left to close. The close comes before the base tear-down, which unloads the driver and
        // expects nothing left behind.
        if (software_) sim::reg::CloseKey(software_);
        RegistryTest::TearDown();
    }
    // Creates or opens a key directly below SOFTWARE; the caller owns the handle and closes it.
    // The check is an EXPECT because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one. The test therefore runs on after a failure.
    HANDLE Sub(std::u16string_view name) {
        HANDLE key = nullptr;
        EXPECT_EQ(sim::reg::CreateKey(software_, name, &key), STATUS_SUCCESS);
        return key;
    }
    HANDLE software_ = nullptr;
};

TEST_F(StoreTest, PermanentKeysExistAndTheTreeStartsEmptyAfterReset) {
    for (const char16_t* path : {u"\\REGISTRY", u"\\REGISTRY\\MACHINE", u"\\REGISTRY\\USER"}) {
        HANDLE key = nullptr;
        EXPECT_EQ(sim::reg::OpenKey(nullptr, path, &key), STATUS_SUCCESS)
            << testing::PrintToString(std::u16string(path));
        EXPECT_EQ(sim::reg::KeyPathOf(key), path);
        Close(key);
    }
    // The handle belongs to the kernel that is about to be reset, so it is closed first. Setting
    // it to null keeps TearDown from closing it a second time.
    sim::reg::CloseKey(software_);
    software_ = nullptr;
    RestartKernel();
    HANDLE key = nullptr;
    // SetUp had created SOFTWARE, so a failed open here shows that the restart dropped it. Only
    // the permanent keys come back by themselves.
    EXPECT_EQ(sim::reg::OpenKey(nullptr, kBase, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    std::u16string name;
    // The root has three permanent subkeys, including A, which the loop above does not open. They
    // are listed at indexes 0 to 2, and index 3 is the first one past the end.
    HANDLE registry = Create(u"\\REGISTRY");
    EXPECT_EQ(sim::reg::EnumerateKey(registry, 0, KeyBasicInformation, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, u"A");
    EXPECT_EQ(sim::reg::EnumerateKey(registry, 1, KeyBasicInformation, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, u"MACHINE");
    EXPECT_EQ(sim::reg::EnumerateKey(registry, 2, KeyBasicInformation, &name), STATUS_SUCCESS);
    EXPECT_EQ(name, u"USER");
    EXPECT_EQ(sim::reg::EnumerateKey(registry, 3, KeyBasicInformation, &name),
              STATUS_NO_MORE_ENTRIES);
    Close(registry);
}

TEST_F(StoreTest, NamesCompareWithoutCaseAndKeepTheCaseTheyWereCreatedWith) {
    bool created = false;
    HANDLE first = nullptr;
    // The name ends in U+00E9 and is looked up below with U+00C9, its capital form, so the
    // comparison has to fold case beyond ASCII.
    ASSERT_EQ(sim::reg::CreateKey(software_, u"Quorvel\u00e9", &first, &created), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    HANDLE second = nullptr;
    // Each component differs in case from the stored one, yet the call opens the existing key. The
    // flag still holds true from the first call, so reading false proves that this call wrote it.
    ASSERT_EQ(sim::reg::CreateKey(nullptr, u"\\registry\\Machine\\software\\QUORVEL\u00c9", &second,
                                  &created),
              STATUS_SUCCESS);
    EXPECT_FALSE(created);
    HANDLE third = nullptr;
    ASSERT_EQ(sim::reg::OpenKey(nullptr, u"\\REGISTRY\\MACHINE\\SOFTWARE\\quorvel\u00e9", &third),
              STATUS_SUCCESS);
    // The path is built from the stored names, not from the text passed to the open, so all three
    // handles report the spelling of the first create.
    for (HANDLE key : {first, second, third}) {
        EXPECT_EQ(sim::reg::KeyPathOf(key), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Quorvel\u00e9");
    }
    EXPECT_NE(sim::reg::KeyObjectOf(first), sim::reg::KeyObjectOf(second))
        << "every open yields its own key object";
    // One key: a value set through one handle is seen through the others.
    const ULONG one = 1;
    ASSERT_EQ(sim::reg::SetValue(first, u"Value", REG_DWORD, &one, sizeof one), STATUS_SUCCESS);
    ValueData value;
    EXPECT_EQ(sim::reg::QueryValue(third, u"VALUE", KeyValuePartialInformation, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value.Type, ULONG{REG_DWORD});
    std::u16string subkey;
    EXPECT_EQ(sim::reg::EnumerateKey(software_, 0, KeyBasicInformation, &subkey), STATUS_SUCCESS);
    EXPECT_EQ(subkey, u"Quorvel\u00e9");
    for (HANDLE key : {first, second, third}) Close(key);
}

TEST_F(StoreTest, NameOutcomes) {
    Close(Sub(u"Present"));
    // One unit above the longest component allowed. The row with 255 units succeeds, which pins
    // the limit from both sides.
    const std::u16string tooLong(256, u'k');
    // A relative row is resolved against software_, the others get a null root; the create flag
    // picks CreateKey over OpenKey. A create makes only the last component, so a missing parent
    // gives the same not-found status as an open. The "relative open" row relies on the key
    // Present made above, which stays in the tree after its handle is closed.
    struct Case {
        const char* what;
        bool relative;
        std::u16string path;
        bool create;
        NTSTATUS expected;
    } cases[] = {
        {"open missing", false, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Absent", false,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"open below missing", false, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Absent\\Deeper", false,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"create below missing", false, u"\\REGISTRY\\MACHINE\\SOFTWARE\\Absent\\Deeper", true,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"create relative below missing", true, u"Absent\\Deeper", true,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"outside the registry", false, u"\\Device\\Present", true, STATUS_OBJECT_PATH_NOT_FOUND},
        {"registry prefix only", false, u"\\REGISTRYX\\MACHINE", false,
         STATUS_OBJECT_PATH_NOT_FOUND},
        {"backslash alone", false, u"\\", false, STATUS_OBJECT_PATH_NOT_FOUND},
        {"relative without root", false, u"REGISTRY\\MACHINE", false,
         STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"empty without root", false, u"", true, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"absolute with root", true, u"\\REGISTRY\\MACHINE", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"empty component", false, u"\\REGISTRY\\\\MACHINE", false, STATUS_OBJECT_NAME_INVALID},
        {"trailing separator", true, u"Present\\", true, STATUS_OBJECT_NAME_INVALID},
        {"component too long", true, tooLong, true, STATUS_OBJECT_NAME_INVALID},
        {"component of 255 units", true, std::u16string(255, u'k'), true, STATUS_SUCCESS},
        {"relative open", true, u"present", false, STATUS_SUCCESS},
        {"relative empty opens the root", true, u"", false, STATUS_SUCCESS},
        {"the registry root", false, u"\\Registry", false, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        // Starts as a non-null junk value, so that the null check after a failure proves the call
        // cleared the output and did not merely leave it alone.
        HANDLE key = reinterpret_cast<HANDLE>(1);
        const HANDLE root = c.relative ? software_ : nullptr;
        const NTSTATUS status = c.create ? sim::reg::CreateKey(root, c.path, &key)
                                         : sim::reg::OpenKey(root, c.path, &key);
        EXPECT_EQ(status, c.expected) << c.what;
        if (NT_SUCCESS(status)) {
            Close(key);
        } else {
            EXPECT_EQ(key, nullptr) << c.what;
        }
    }
    HANDLE key = nullptr;
    // The table checks only the status of an empty relative name. Here the path shows that the new
    // handle names the root key itself.
    ASSERT_EQ(sim::reg::OpenKey(software_, u"", &key), STATUS_SUCCESS);
    EXPECT_EQ(sim::reg::KeyPathOf(key), kBase);
    Close(key);
}

TEST_F(StoreTest, ValuesOfEveryTypeKeepTheirBytes) {
    HANDLE key = Sub(u"Values");
    // One mebibyte of data. The pattern runs 1, 8, 15 and so on, and since 7 is odd it repeats
    // only after 256 bytes, so shifted or swapped bytes would show up in the comparison.
    std::vector<uint8_t> big(1 << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 1);
    const char16_t text[] = u"C:\\Windows";
    // The literal adds its own NUL after the written one, which gives the empty string that ends a
    // multi-string: 4 + 4 + 1 units, or 18 bytes by sizeof.
    const char16_t multi[] = u"one\0two\0";
    const uint64_t qword = 0x0123456789ABCDEFull;
    struct Case {
        std::u16string name;
        ULONG type;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {u"None", REG_NONE, {}},
        {u"Sz",
         REG_SZ,
         {reinterpret_cast<const uint8_t*>(text),
          reinterpret_cast<const uint8_t*>(text) + sizeof text}},
        {u"Expand", REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0}},
        {u"Binary3", REG_BINARY, {0x00, 0xFF, 0x7F}},
        {u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {u"BigEndian", REG_DWORD_BIG_ENDIAN, {0x12, 0x34, 0x56, 0x78}},
        {u"Link", REG_LINK, {'\\', 0}},
        {u"Multi",
         REG_MULTI_SZ,
         {reinterpret_cast<const uint8_t*>(multi),
          reinterpret_cast<const uint8_t*>(multi) + sizeof multi}},
        {u"Resources", REG_RESOURCE_LIST, {1, 2, 3, 4, 5}},
        {u"Full", REG_FULL_RESOURCE_DESCRIPTOR, {9}},
        {u"Requirements", REG_RESOURCE_REQUIREMENTS_LIST, {10, 11}},
        {u"Qword",
         REG_QWORD,
         {reinterpret_cast<const uint8_t*>(&qword),
          reinterpret_cast<const uint8_t*>(&qword) + sizeof qword}},
        {u"Unknown type", 0x7FFF0001, {0xAB}},
        {u"Large", REG_BINARY, big},
        {u"", REG_SZ, {'d', 0, 0, 0}},  // the default value
    };
    // All values are set before any is read, so a later value that disturbed an earlier one would
    // be caught. The REG_NONE row passes a size of zero, where the data pointer may be null.
    for (const Case& c : cases) {
        EXPECT_EQ(sim::reg::SetValue(key, c.name, c.type, c.bytes.data(),
                                     static_cast<ULONG>(c.bytes.size())),
                  STATUS_SUCCESS);
    }
    // Advances in step with the table, tying enumeration index to insertion order. The default
    // value, with its empty name, takes its place like the others and comes last because it was
    // set last.
    ULONG index = 0;
    for (const Case& c : cases) {
        ValueData value;
        EXPECT_EQ(sim::reg::QueryValue(key, c.name, KeyValueFullInformation, &value),
                  STATUS_SUCCESS);
        EXPECT_EQ(value.Type, c.type) << testing::PrintToString(c.name);
        EXPECT_TRUE(value.Bytes == c.bytes) << testing::PrintToString(c.name);
        // Enumeration returns values in the order they were first set.
        std::u16string name;
        EXPECT_EQ(sim::reg::EnumerateValue(key, index++, KeyValueBasicInformation, &name, &value),
                  STATUS_SUCCESS);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(value.Type, c.type);
    }
    // After the loop the index equals the number of values, 15, the first position past the end.
    // The name and value outputs may be null here.
    EXPECT_EQ(sim::reg::EnumerateValue(key, index, KeyValueBasicInformation, nullptr, nullptr),
              STATUS_NO_MORE_ENTRIES);
    Close(key);
}

TEST_F(StoreTest, OverwriteDeleteAndQueryMultipleValues) {
    HANDLE key = Sub(u"Mixed");
    const ULONG a = 1, b = 2;
    const uint8_t blob[] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(sim::reg::SetValue(key, u"First", REG_DWORD, &a, sizeof a), STATUS_SUCCESS);
    ASSERT_EQ(sim::reg::SetValue(key, u"Second", REG_BINARY, blob, sizeof blob), STATUS_SUCCESS);
    ASSERT_EQ(sim::reg::SetValue(key, u"Third", REG_DWORD, &b, sizeof b), STATUS_SUCCESS);
    // Overwriting keeps the name's first case and its place, takes the new type.
    ASSERT_EQ(sim::reg::SetValue(key, u"FIRST", REG_BINARY, blob, 2), STATUS_SUCCESS);
    std::u16string name;
    ValueData value;
    ASSERT_EQ(sim::reg::EnumerateValue(key, 0, KeyValueFullInformation, &name, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(name, u"First");
    EXPECT_EQ(value.Type, ULONG{REG_BINARY});
    EXPECT_EQ(value.Bytes, (std::vector<uint8_t>{1, 2}));

    std::vector<ValueData> values;
    // The results follow the order of the request, not of the store: "third" is found without
    // regard to case and lands in slot 0, although it was set last.
    ASSERT_EQ(sim::reg::QueryMultipleValues(key, {u"third", u"First", u"Second"}, &values),
              STATUS_SUCCESS);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].Type, ULONG{REG_DWORD});
    EXPECT_EQ(values[1].Bytes, (std::vector<uint8_t>{1, 2}));
    // Still all six bytes: First was overwritten with only the first two bytes of the same blob,
    // and that left Second as it was.
    EXPECT_EQ(values[2].Bytes.size(), sizeof blob);
    // A single missing name fails the whole request, even though First exists.
    EXPECT_EQ(sim::reg::QueryMultipleValues(key, {u"First", u"Absent"}, &values),
              STATUS_OBJECT_NAME_NOT_FOUND);

    EXPECT_EQ(sim::reg::DeleteValue(key, u"second"), STATUS_SUCCESS);
    EXPECT_EQ(sim::reg::DeleteValue(key, u"Second"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(sim::reg::QueryValue(key, u"Second", KeyValueBasicInformation, &value),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The later values move up; a name set again goes to the end.
    ASSERT_EQ(sim::reg::EnumerateValue(key, 1, KeyValueBasicInformation, &name, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(name, u"Third");
    // The delete also dropped the old spelling. This set therefore makes a new entry named
    // "second", unlike the overwrite of First above, which kept its original case.
    ASSERT_EQ(sim::reg::SetValue(key, u"second", REG_NONE, nullptr, 0), STATUS_SUCCESS);
    ASSERT_EQ(sim::reg::EnumerateValue(key, 2, KeyValueBasicInformation, &name, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(name, u"second");
    // The basic class is enough to get the data as well: the four bytes of the DWORD are filled
    // in, not just name and type.
    EXPECT_EQ(sim::reg::QueryValue(key, u"Third", KeyValueBasicInformation, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value.Bytes.size(), sizeof b);
    Close(key);
}

TEST_F(StoreTest, SubkeysEnumerateInNameOrderWithoutCase) {
    // Created out of order and in mixed case. A plain comparison of code units would put GAMMA
    // before beta, since capitals sort below small letters, so the expected list holds only if
    // case is ignored.
    for (const char16_t* name : {u"beta", u"Alpha", u"GAMMA", u"delta"}) Close(Sub(name));
    std::vector<std::u16string> names;
    std::u16string name;
    // The first status other than success ends the loop. An early error would thus show up as a
    // list that is too short.
    for (ULONG i = 0;
         sim::reg::EnumerateKey(software_, i, KeyNodeInformation, &name) == STATUS_SUCCESS; ++i) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"delta", u"GAMMA"}));
    std::u16string full;
    EXPECT_EQ(sim::reg::QueryKey(software_, KeyNameInformation, &full), STATUS_SUCCESS);
    EXPECT_EQ(full, kBase);
}

TEST_F(StoreTest, RenameMovesTheKeyAndEverythingBelowIt) {
    HANDLE parent = Sub(u"Old");
    HANDLE child = nullptr;
    ASSERT_EQ(sim::reg::CreateKey(parent, u"Child", &child), STATUS_SUCCESS);
    Close(Sub(u"Sibling"));

    // The collision check ignores case, so "sibling" clashes with Sibling. A new name must also be
    // a single, non-empty component; a separator would otherwise turn the rename into a move.
    EXPECT_EQ(sim::reg::RenameKey(parent, u"sibling"), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(sim::reg::RenameKey(parent, u"A\\B"), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(sim::reg::RenameKey(parent, u""), STATUS_OBJECT_NAME_INVALID);
    ASSERT_EQ(sim::reg::RenameKey(parent, u"New"), STATUS_SUCCESS);
    EXPECT_EQ(sim::reg::KeyPathOf(parent), u"\\REGISTRY\\MACHINE\\SOFTWARE\\New");
    // The child's handle was opened before the rename and still follows it, so its path must come
    // from the current names of its ancestors and not from text saved at open time.
    EXPECT_EQ(sim::reg::KeyPathOf(child), u"\\REGISTRY\\MACHINE\\SOFTWARE\\New\\Child");
    HANDLE key = nullptr;
    EXPECT_EQ(sim::reg::OpenKey(software_, u"Old", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(sim::reg::OpenKey(software_, u"new\\child", &key), STATUS_SUCCESS);
    Close(key);
    // A change of case only is a rename too.
    ASSERT_EQ(sim::reg::RenameKey(parent, u"NEW"), STATUS_SUCCESS);
    EXPECT_EQ(sim::reg::KeyPathOf(child), u"\\REGISTRY\\MACHINE\\SOFTWARE\\NEW\\Child");

    HANDLE machine = Create(u"\\REGISTRY\\MACHINE");
    // Permanent keys refuse a rename with access denied, a different status from the one their
    // deletion gives. The path check shows that the refused call changed nothing.
    EXPECT_EQ(sim::reg::RenameKey(machine, u"Elsewhere"), STATUS_ACCESS_DENIED);
    EXPECT_EQ(sim::reg::KeyPathOf(machine), u"\\REGISTRY\\MACHINE");
    for (HANDLE h : {parent, child, machine}) Close(h);
}

// Full names of keys at every depth, up to far below the usual nesting.
TEST_F(StoreTest, FullNamesOfDeeplyNestedKeys) {
    constexpr int kDepth = 100;
    std::u16string expected = kBase;
    std::vector<HANDLE> keys;
    HANDLE parent = software_;
    for (int level = 0; level < kDepth; ++level) {
        const std::u16string name = u"L" + U16(std::to_string(level));
        HANDLE key = nullptr;
        ASSERT_EQ(sim::reg::CreateKey(parent, name, &key), STATUS_SUCCESS);
        expected += u"\\" + name;
        // Checked at every level so that a failure names the depth where it begins. It is an
        // ASSERT because the deeper levels are built on this one.
        ASSERT_EQ(sim::reg::KeyPathOf(key), expected) << "depth " << level;
        keys.push_back(key);
        parent = key;
    }
    // A rename far up shows in the name at the bottom.
    ASSERT_EQ(sim::reg::RenameKey(keys[0], u"Top"), STATUS_SUCCESS);
    // std::size counts the literal's NUL, so it is one more than the 26 units of the path. Adding
    // 4 gives 31, exactly the base plus the five units of the separator, Top and the next
    // separator.
    EXPECT_EQ(sim::reg::KeyPathOf(keys.back()).substr(0, std::size(kBase) + 4),
              std::u16string(kBase) + u"\\Top\\");
    for (HANDLE key : keys) Close(key);
}

TEST_F(StoreTest, ADeletedKeyIsGoneForEveryUseButClosing) {
    HANDLE parent = Sub(u"Doomed");
    HANDLE child = nullptr;
    ASSERT_EQ(sim::reg::CreateKey(parent, u"Child", &child), STATUS_SUCCESS);
    const ULONG one = 1;
    ASSERT_EQ(sim::reg::SetValue(child, u"V", REG_DWORD, &one, sizeof one), STATUS_SUCCESS);
    HANDLE other = nullptr;
    // A second handle to the same key. The delete below goes through the first one, so the checks
    // on this one show that the state belongs to the key and not to the handle.
    ASSERT_EQ(sim::reg::OpenKey(parent, u"child", &other), STATUS_SUCCESS);

    EXPECT_EQ(sim::reg::DeleteKey(parent), STATUS_CANNOT_DELETE) << "it has a subkey";
    ASSERT_EQ(sim::reg::DeleteKey(child), STATUS_SUCCESS);

    ValueData value;
    std::u16string text;
    HANDLE key = nullptr;
    // The handle itself is still valid, hence the deleted status and not an invalid handle. It
    // applies to reads, writes, renames and opens alike, even to an empty relative name that asks
    // only for the key itself.
    EXPECT_EQ(sim::reg::DeleteKey(other), STATUS_KEY_DELETED);
    EXPECT_EQ(sim::reg::SetValue(other, u"V", REG_DWORD, &one, sizeof one), STATUS_KEY_DELETED);
    EXPECT_EQ(sim::reg::QueryValue(other, u"V", KeyValueBasicInformation, &value),
              STATUS_KEY_DELETED);
    EXPECT_EQ(sim::reg::DeleteValue(other, u"V"), STATUS_KEY_DELETED);
    EXPECT_EQ(sim::reg::EnumerateValue(other, 0, KeyValueBasicInformation, &text, &value),
              STATUS_KEY_DELETED);
    EXPECT_EQ(sim::reg::EnumerateKey(other, 0, KeyBasicInformation, &text), STATUS_KEY_DELETED);
    EXPECT_EQ(sim::reg::QueryKey(other, KeyBasicInformation, &text), STATUS_KEY_DELETED);
    EXPECT_EQ(sim::reg::SetInformationKey(other, KeyWriteTimeInformation), STATUS_KEY_DELETED);
    EXPECT_EQ(sim::reg::RenameKey(other, u"Renamed"), STATUS_KEY_DELETED);
    EXPECT_EQ(sim::reg::CreateKey(other, u"Below", &key), STATUS_KEY_DELETED);
    EXPECT_EQ(sim::reg::OpenKey(other, u"", &key), STATUS_KEY_DELETED);
    // Seen from the living parent, the deleted child is simply absent, so the status is the
    // ordinary not-found one.
    EXPECT_EQ(sim::reg::OpenKey(parent, u"Child", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    // The name is free again, for a new and empty key.
    bool created = false;
    // Both handles to the deleted key are still open at this point. The new key must not inherit
    // its values, which the missing V confirms.
    ASSERT_EQ(sim::reg::CreateKey(parent, u"Child", &key, &created), STATUS_SUCCESS);
    EXPECT_TRUE(created);
    EXPECT_EQ(sim::reg::QueryValue(key, u"V", KeyValueBasicInformation, &value),
              STATUS_OBJECT_NAME_NOT_FOUND);
    Close(key);
    Close(child);
    Close(other);

    ASSERT_EQ(sim::reg::OpenKey(parent, u"Child", &key), STATUS_SUCCESS);
    ASSERT_EQ(sim::reg::DeleteKey(key), STATUS_SUCCESS);
    Close(key);
    // The same call was refused while Child existed, so success shows that deleted children no
    // longer count as subkeys.
    EXPECT_EQ(sim::reg::DeleteKey(parent), STATUS_SUCCESS) << "no subkey left";
    Close(parent);
    // Permanence alone must be enough for the refusal: nothing in this test creates a subkey below
    // USER.
    for (const char16_t* path : {u"\\REGISTRY", u"\\REGISTRY\\MACHINE", u"\\REGISTRY\\USER"}) {
        HANDLE permanent = Create(path);
        EXPECT_EQ(sim::reg::DeleteKey(permanent), STATUS_CANNOT_DELETE)
            << testing::PrintToString(std::u16string(path));
        Close(permanent);
    }
}

TEST_F(StoreTest, BadHandlesAndArgumentsFailBeforeAnyNotification) {
    HANDLE key = Sub(u"Args");
    HANDLE closed = Sub(u"Closed");
    Close(closed);
    // Creating and closing the two keys above was recorded too. The log is emptied and the
    // counters are read only now, so that what they show later comes from the failing calls alone.
    Recorder::Instance().Clear();
    const auto before = sim::reg::Counters();
    const HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFC));
    ValueData value;
    std::u16string text;
    HANDLE out = nullptr;
    // Three ways to be invalid: a made-up value, a handle that was closed and null. The cast on
    // null is needed because all elements of the braced list must have one type.
    for (HANDLE bad : {bogus, closed, static_cast<HANDLE>(nullptr)}) {
        EXPECT_EQ(sim::reg::CloseKey(bad), STATUS_INVALID_HANDLE);
        EXPECT_EQ(sim::reg::SetValue(bad, u"V", REG_NONE, nullptr, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(sim::reg::QueryKey(bad, KeyBasicInformation, &text), STATUS_INVALID_HANDLE);
        EXPECT_EQ(sim::reg::DeleteKey(bad), STATUS_INVALID_HANDLE);
        // These two helpers return no status, so a bad handle shows as a null object and an empty
        // path.
        EXPECT_EQ(sim::reg::KeyObjectOf(bad), nullptr);
        EXPECT_EQ(sim::reg::KeyPathOf(bad), u"");
    }
    EXPECT_EQ(sim::reg::CreateKey(bogus, u"Below", &out), STATUS_INVALID_HANDLE);
    EXPECT_EQ(sim::reg::OpenKey(closed, u"", &out), STATUS_INVALID_HANDLE);
    EXPECT_EQ(sim::reg::CreateKey(nullptr, kBase, nullptr), STATUS_INVALID_PARAMETER);
    // Null data is refused only together with a non-zero size; null with size zero is a valid
    // empty value.
    EXPECT_EQ(sim::reg::SetValue(key, u"V", REG_BINARY, nullptr, 4), STATUS_INVALID_PARAMETER);
    // The name class works with QueryKey, but enumeration does not accept it.
    EXPECT_EQ(sim::reg::EnumerateKey(key, 0, KeyNameInformation, &text), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim::reg::QueryKey(key, static_cast<KEY_INFORMATION_CLASS>(10), &text),
              STATUS_INVALID_PARAMETER);
    // The key has no value V, since the set above failed. Getting a parameter error and not a
    // not-found status shows that the class is checked before the name is looked up.
    EXPECT_EQ(sim::reg::QueryValue(key, u"V", static_cast<KEY_VALUE_INFORMATION_CLASS>(5), &value),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sim::reg::SetInformationKey(key, static_cast<KEY_SET_INFORMATION_CLASS>(6)),
              STATUS_INVALID_PARAMETER);
    // 32768 units are 65536 bytes, one more than the 16-bit length of a UNICODE_STRING can
    // express. The same text fails as an invalid name for a key, but as an invalid parameter for a
    // value.
    const std::u16string huge(0x8000, u'x');
    EXPECT_EQ(sim::reg::CreateKey(key, huge, &out), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(sim::reg::SetValue(key, huge, REG_NONE, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Recorder::Instance().Take().empty());
    const auto after = sim::reg::Counters();
    // The counters back up the empty log: the refused calls were not even counted as operations.
    EXPECT_EQ(after.Operations, before.Operations);
    EXPECT_EQ(after.Notifications, before.Notifications);
    Close(key);
}

}  // namespace
}  // namespace quorvel::simtest
