// The conversions every reader shares: hive names, value paths, image paths,
// value data renderings and log times.
#include <gtest/gtest.h>

#include "platform/regcallback.h"
#include "replay/ReplayTestSupport.h"
#include "tools/replay/KernelPaths.h"
#include "tools/replay/LogTime.h"
#include "tools/replay/ProcmonDetail.h"
#include "tools/replay/ValueData.h"

namespace quorvel::replay::test {
namespace {

struct KeyCase {
    const char* Logged;
    const char* Kernel;  // nullptr: refused
};

TEST(KernelKeyPath, HivesMapToRegistryRoots) {
    const std::string user = "\\REGISTRY\\USER\\" + std::string(kCurrentUserSid);
    const KeyCase cases[] = {
        {"HKLM\\SOFTWARE\\Microsoft", "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft"},
        {"hklm\\System", "\\REGISTRY\\MACHINE\\System"},
        {"HKLM", "\\REGISTRY\\MACHINE"},
        {"HKEY_LOCAL_MACHINE\\SAM", "\\REGISTRY\\MACHINE\\SAM"},
        {"HKU\\S-1-5-18\\Software", "\\REGISTRY\\USER\\S-1-5-18\\Software"},
        {"HKU\\S-1-5-21-1-2-3-500_Classes\\x", "\\REGISTRY\\USER\\S-1-5-21-1-2-3-500_Classes\\x"},
        {"HKCR\\CLSID\\{0}", "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\CLSID\\{0}"},
        {"HKCC\\System",
         "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System"},
        {"HKLM\\System\\CurrentControlSet\\Control\\FileSystem\\",
         "\\REGISTRY\\MACHINE\\System\\CurrentControlSet\\Control\\FileSystem"},
        {"\\REGISTRY\\A\\{0a9c}\\LocalState", "\\REGISTRY\\A\\{0a9c}\\LocalState"},
        {"HKLMX\\Software", nullptr},
        {"Software\\App", nullptr},
        {"", nullptr},
    };
    for (const KeyCase& c : cases) {
        std::u16string kernel;
        const bool mapped = KernelKeyPath(c.Logged, &kernel);
        EXPECT_EQ(mapped, c.Kernel != nullptr) << c.Logged;
        if (mapped && c.Kernel) {
            EXPECT_EQ(Narrow(kernel), c.Kernel) << c.Logged;
        }
    }
    std::u16string kernel;
    ASSERT_TRUE(KernelKeyPath("HKCU\\Software", &kernel));
    EXPECT_EQ(Narrow(kernel), user + "\\Software");
}

struct ValueCase {
    const char* Logged;
    const char* Key;  // nullptr: refused
    const char* Value;
};

TEST(KernelValuePath, SplitsKeyFromValueName) {
    const ValueCase cases[] = {
        {"HKLM\\Software\\App\\Count", "\\REGISTRY\\MACHINE\\Software\\App", "Count"},
        {"HKLM\\Software\\App\\(Default)", "\\REGISTRY\\MACHINE\\Software\\App", ""},
        {"HKLM\\Software\\App\\", "\\REGISTRY\\MACHINE\\Software\\App", ""},
        {"HKLM\\Services\\bam\\S-1-5-18\\\\Device\\HarddiskVolume2\\x.exe",
         "\\REGISTRY\\MACHINE\\Services\\bam\\S-1-5-18", "\\Device\\HarddiskVolume2\\x.exe"},
        {"HKLM\\Value", "\\REGISTRY\\MACHINE", "Value"},
        {"HKLM", nullptr, nullptr},
        {"Nowhere\\Value", nullptr, nullptr},
    };
    for (const ValueCase& c : cases) {
        std::u16string key, value;
        const bool mapped = KernelValuePath(c.Logged, &key, &value);
        EXPECT_EQ(mapped, c.Key != nullptr) << c.Logged;
        if (!mapped || !c.Key) continue;
        EXPECT_EQ(Narrow(key), c.Key) << c.Logged;
        EXPECT_EQ(Narrow(value), c.Value) << c.Logged;
    }
}

TEST(KernelImagePath, DrivesMapToDevices) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Windows\\System32\\x.exe", "\\Device\\HarddiskVolume2\\Windows\\System32\\x.exe"},
        {"c:\\windows\\explorer.exe", "\\Device\\HarddiskVolume2\\windows\\explorer.exe"},
        {"D:\\Tools\\t.exe", "\\Device\\HarddiskVolume3\\Tools\\t.exe"},
        {"Z:\\z.exe", "\\Device\\HarddiskVolume25\\z.exe"},
        {"A:\\setup.exe", "\\Device\\Floppy0\\setup.exe"},
        {"\\??\\C:\\Windows\\x.exe", "\\Device\\HarddiskVolume2\\Windows\\x.exe"},
        {"\\\\?\\C:\\Windows\\x.exe", "\\Device\\HarddiskVolume2\\Windows\\x.exe"},
        {"\\\\server\\share\\x.exe", "\\Device\\Mup\\server\\share\\x.exe"},
        {"\\Device\\HarddiskVolume4\\x.exe", "\\Device\\HarddiskVolume4\\x.exe"},
        {"System", "System"},
    };
    for (const auto& [logged, kernel] : cases) {
        EXPECT_EQ(Narrow(KernelImagePath(logged)), kernel) << logged;
    }
}

struct DetailsCase {
    const char* Details;
    uint32_t Type;
    std::vector<uint8_t> Data;
};

TEST(SysmonDetails, EachRenderingGivesTypeAndData) {
    const DetailsCase cases[] = {
        {"DWORD (0x00000001)", REG_DWORD, {1, 0, 0, 0}},
        {"DWORD (0xdeadbeef)", REG_DWORD, {0xef, 0xbe, 0xad, 0xde}},
        {"QWORD (0x01d6a68b-0x48722ab7)",
         REG_QWORD,
         {0xb7, 0x2a, 0x72, 0x48, 0x8b, 0xa6, 0xd6, 0x01}},
        {"Binary Data", REG_BINARY, {}},
        {"(Empty)", REG_SZ, {}},
        {"ab", REG_SZ, {'a', 0, 'b', 0, 0, 0}},
        // Not quite a number rendering: the text itself.
        {"DWORD (1)", REG_SZ, base::StringBytes(u"DWORD (1)")},
        {"QWORD (0x1)", REG_SZ, base::StringBytes(u"QWORD (0x1)")},
        {"DWORD (0x100000000)", REG_SZ, base::StringBytes(u"DWORD (0x100000000)")},
    };
    for (const DetailsCase& c : cases) {
        uint32_t type = 99;
        std::vector<uint8_t> data{0xAA};
        ParseSysmonDetails(c.Details, &type, &data);
        EXPECT_EQ(type, c.Type) << c.Details;
        EXPECT_EQ(data, c.Data) << c.Details;
    }
    // UTF-8 text becomes UTF-16LE.
    uint32_t type = 0;
    std::vector<uint8_t> data;
    ParseSysmonDetails("\xC3\xA9\xF0\x9F\x98\x80", &type, &data);
    EXPECT_EQ(data, (std::vector<uint8_t>{0xE9, 0, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));
}

struct ProcmonDataCase {
    uint32_t Type;
    const char* Text;
    bool Ok;
    std::vector<uint8_t> Data;
};

TEST(ProcmonData, EachTypeReadsItsRendering) {
    const ProcmonDataCase cases[] = {
        {REG_DWORD, "1", true, {1, 0, 0, 0}},
        {REG_DWORD, "0x10", true, {0x10, 0, 0, 0}},
        {REG_DWORD, "-1", true, {0xff, 0xff, 0xff, 0xff}},
        {REG_DWORD, "4294967296", false, {}},
        {REG_DWORD, "", false, {}},
        {REG_DWORD_BIG_ENDIAN, "1", true, {0, 0, 0, 1}},
        {REG_QWORD, "1", true, {1, 0, 0, 0, 0, 0, 0, 0}},
        {REG_SZ, "", true, {0, 0}},
        {REG_EXPAND_SZ, "%A%", true, {'%', 0, 'A', 0, '%', 0, 0, 0}},
        {REG_BINARY, "3A 24 42", true, {0x3a, 0x24, 0x42}},
        {REG_BINARY, "", true, {}},
        {REG_BINARY, "3A 2", false, {}},
        {REG_NONE, "zz", false, {}},
    };
    for (const ProcmonDataCase& c : cases) {
        std::vector<uint8_t> data;
        EXPECT_EQ(ParseProcmonData(c.Type, c.Text, &data), c.Ok) << c.Type << " " << c.Text;
        if (c.Ok) {
            EXPECT_EQ(data, c.Data) << c.Type << " " << c.Text;
        }
    }
}

TEST(ProcmonDetailFields, ValuesMayHoldCommas) {
    const ProcmonDetail open("Desired Access: Query Value, Enumerate Sub Keys, Disposition: X");
    EXPECT_EQ(open.Field("Desired Access"), "Query Value, Enumerate Sub Keys");
    EXPECT_EQ(open.Field("Disposition"), "X");
    EXPECT_EQ(open.Field("Data"), std::nullopt);

    const ProcmonDetail value("Type: REG_SZ, Length: 20, Data: a, Name: b");
    EXPECT_EQ(value.Field("Type"), "REG_SZ");
    EXPECT_EQ(value.Field("Length"), "20");
    EXPECT_EQ(value.Field("Data"), "a, Name: b");
    EXPECT_EQ(value.Field("Name"), std::nullopt);

    const ProcmonDetail empty("Type: REG_SZ, Length: 2, Data: ");
    EXPECT_EQ(empty.Field("Data"), "");
}

TEST(ProcmonDetailFields, ResultsAndClassNames) {
    EXPECT_EQ(StatusFromResult("SUCCESS"), 0);
    EXPECT_EQ(StatusFromResult("NAME NOT FOUND"), static_cast<int32_t>(0xC0000034));
    EXPECT_EQ(StatusFromResult("BUFFER OVERFLOW"), static_cast<int32_t>(0x80000005));
    EXPECT_EQ(StatusFromResult("NO MORE ENTRIES"), static_cast<int32_t>(0x8000001A));
    EXPECT_EQ(StatusFromResult("0xC0000022"), static_cast<int32_t>(0xC0000022));
    EXPECT_EQ(StatusFromResult("SOMETHING ELSE"), static_cast<int32_t>(0xC0000001));

    uint32_t infoClass = 99;
    EXPECT_TRUE(KeyInformationClassFromName("HandleTags", &infoClass));
    EXPECT_EQ(infoClass, 7u);
    EXPECT_TRUE(KeyInformationClassFromName("KeyNameInformation", &infoClass));
    EXPECT_EQ(infoClass, 3u);
    EXPECT_FALSE(KeyInformationClassFromName("Colour", &infoClass));
    EXPECT_TRUE(KeyValueInformationClassFromName("KeyValuePartialInformation", &infoClass));
    EXPECT_EQ(infoClass, 2u);
    EXPECT_TRUE(KeySetInformationClassFromName("KeySetHandleTagsInformation", &infoClass));
    EXPECT_EQ(infoClass, 5u);
}

TEST(LogTimes, DatesAndTimesOfDay) {
    // Reference values computed apart from this code.
    const std::pair<const char*, int64_t> dates[] = {
        {"2020-10-20 02:47:08.761", 132476356287610000},
        {"2020-10-20T02:47:08.761Z", 132476356287610000},
        {"2020-10-23 21:57:29.1925", 132479638491925000},
        {"1601-01-01 00:00:00", 0},
        {"2000-01-02 00:00:01", 125912448010000000},
        {"2020-02-29 00:00:00", 132274080000000000},
    };
    for (const auto& [text, ticks] : dates) {
        int64_t parsed = -1;
        EXPECT_TRUE(ParseDateTime(text, &parsed)) << text;
        EXPECT_EQ(parsed, ticks) << text;
    }
    for (const char* bad :
         {"2020-10-20", "2020-13-01 00:00:00", "2021-02-29 00:00:00", "2020-10-20 24:00:00",
          "2020-10-20 02:47:08.", "20-10-20 02:47:08", "2020-10-20 02:47:08 x"}) {
        int64_t parsed = 0;
        EXPECT_FALSE(ParseDateTime(bad, &parsed)) << bad;
    }

    const std::pair<const char*, int64_t> times[] = {
        {"18:11:37,4666062", 654974666062},   {"18:11:37.4666062", 654974666062},
        {"6:11:37.4666062 PM", 654974666062}, {"12:00:00 AM", 0},
        {"12:30:00 PM", 45000 * 10000000LL},  {"00:00:00,12345678", 1234567},
    };
    for (const auto& [text, ticks] : times) {
        int64_t parsed = -1;
        EXPECT_TRUE(ParseTimeOfDay(text, &parsed)) << text;
        EXPECT_EQ(parsed, ticks) << text;
    }
    for (const char* bad : {"", "18:11", "18:61:00", "13:00:00 PM", "0:00:00 AM", "18:11:37 XM"}) {
        int64_t parsed = 0;
        EXPECT_FALSE(ParseTimeOfDay(bad, &parsed)) << bad;
    }
}

}  // namespace
}  // namespace quorvel::replay::test
