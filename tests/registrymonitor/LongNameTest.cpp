// The longest names a counted string can carry, end to end through the
// configuration manager: a key whose full name is 32767 units, and the
// records of its open, set value, query and close.
#include "RegistryMonitorTest.h"

namespace quorvel::regtest {
namespace {

// An absolute key path of exactly `units` units, in components of at most
// 255 units (the registry's limit for one name).
std::u16string KeyPathOfLength(size_t units) {
    std::u16string path = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Quorvel";
    char16_t letter = u'a';
    while (path.size() < units) {
        const size_t left = units - path.size() - 1;  // after the backslash
        path += u'\\';
        path += std::u16string(left < 255 ? left : 255, letter);
        letter = letter == u'z' ? u'a' : static_cast<char16_t>(letter + 1);
        if (units - path.size() == 1) path.back() = letter, path += letter;  // no empty name
    }
    return path.substr(0, units);
}

TEST_F(RegistryMonitorTest, TheLongestKeyNamesArriveWhole) {
    for (size_t units : {32766u, 32767u}) {
        SCOPED_TRACE(units);
        const std::u16string path = KeyPathOfLength(units);
        ASSERT_EQ(path.size(), units);
        HANDLE key = CreateKeyPath(path);
        ASSERT_NE(key, nullptr);
        Drain();

        // Opened relative to its parent: the name comes from the object
        // manager, not from the caller.
        const size_t split = path.rfind(u'\\');
        HANDLE parent = nullptr;
        ASSERT_EQ(sim::reg::OpenKey(nullptr, path.substr(0, split), &parent), STATUS_SUCCESS);
        HANDLE again = nullptr;
        ASSERT_EQ(sim::reg::OpenKey(parent, path.substr(split + 1), &again), STATUS_SUCCESS);
        const ULONG one = 1;
        ASSERT_EQ(sim::reg::SetValue(again, u"v", REG_DWORD, &one, sizeof one), STATUS_SUCCESS);
        ASSERT_EQ(sim::reg::CloseKey(again), STATUS_SUCCESS);
        ASSERT_EQ(sim::reg::CloseKey(parent), STATUS_SUCCESS);
        ASSERT_EQ(sim::reg::CloseKey(key), STATUS_SUCCESS);

        std::vector<Record> records;
        for (const Record& r : Drain()) {
            if (r.Name.size() >= units) records.push_back(r);
        }
        // The open, the set value, and the closes of both handles to the key.
        ASSERT_EQ(records.size(), 4u);
        EXPECT_EQ(records[0].NotifyClass, RegNtPostOpenKey);
        EXPECT_TRUE(records[0].Name == path);
        // The key-name buffer holds 32767 units: the value name fits behind a
        // shorter key name, and is cut behind the longest.
        EXPECT_EQ(records[1].NotifyClass, RegNtPreSetValueKey);
        const std::u16string full = path + u"\\v";
        EXPECT_TRUE(records[1].Name == full.substr(0, 32767)) << records[1].Name.size();
        for (size_t i : {2u, 3u}) {
            EXPECT_EQ(records[i].NotifyClass, RegNtPreKeyHandleClose);
            EXPECT_TRUE(records[i].Name == path) << records[i].Name.size();
        }
    }
}

}  // namespace
}  // namespace quorvel::regtest
