// The shared names: status codes from the boundary's list, value types by
// name both ways, the hive map, and the bytes a value of each type holds.
#include <gtest/gtest.h>

#include "base/Hives.h"
#include "base/StatusNames.h"
#include "base/ValueBytes.h"
#include "base/ValueTypes.h"
#include "platform/status.h"
#include "platform/valuetypes.h"

namespace quorvel::base {
namespace {

TEST(Vocabulary, StatusNamesComeFromTheBoundaryList) {
    EXPECT_EQ(StatusName(STATUS_SUCCESS), "STATUS_SUCCESS");
    EXPECT_EQ(StatusName(static_cast<uint32_t>(STATUS_ACCESS_DENIED)), "STATUS_ACCESS_DENIED");
    EXPECT_EQ(StatusName(0xC0000022), "STATUS_ACCESS_DENIED");
    EXPECT_EQ(StatusName(static_cast<uint32_t>(STATUS_KEY_DELETED)), "STATUS_KEY_DELETED");
    EXPECT_EQ(StatusName(0x80000005), "STATUS_BUFFER_OVERFLOW");
    EXPECT_EQ(StatusName(0x00000103), "STATUS_PENDING");
    EXPECT_EQ(StatusName(0xC0000077), "STATUS_INVALID_ACL");
    EXPECT_EQ(StatusName(0xC0DEC0DE), "");
    static_assert(STATUS_ACCESS_DENIED < 0, "an error code is negative");
    static_assert(STATUS_OBJECT_NAME_EXISTS > 0 && STATUS_BUFFER_OVERFLOW < 0);
}

TEST(Vocabulary, ValueTypesByNameAndNumber) {
    EXPECT_EQ(ValueTypeNames().size(), 12u);
    for (const NamedValueType& entry : ValueTypeNames()) {
        EXPECT_EQ(ValueTypeName(entry.Type), entry.Name);
        EXPECT_EQ(ValueTypeByName(entry.Name), entry.Type);
    }
    EXPECT_EQ(ValueTypeName(REG_QWORD), "REG_QWORD");
    EXPECT_EQ(ValueTypeName(REG_NONE), "REG_NONE");
    EXPECT_EQ(ValueTypeName(12), "REG_TYPE_12");
    EXPECT_EQ(ValueTypeByName("reg_multi_sz"), REG_MULTI_SZ);
    EXPECT_EQ(ValueTypeByName("REG_DWORD_LITTLE_ENDIAN"), REG_DWORD);
    EXPECT_EQ(ValueTypeByName("REG_QWORD_LITTLE_ENDIAN"), REG_QWORD);
    EXPECT_EQ(ValueTypeByName("DWORD"), std::nullopt);
    EXPECT_EQ(ValueTypeByName("4"), std::nullopt);
}

TEST(Vocabulary, HivesMapToTheirKernelNames) {
    struct Case {
        const char* Path;
        const char* User;
        std::optional<std::string> Kernel;
    };
    const Case cases[] = {
        {"HKLM\\Software", "", "\\REGISTRY\\MACHINE\\Software"},
        {"hkey_local_machine\\A\\", "", "\\REGISTRY\\MACHINE\\A\\"},
        {"HKLM", "", "\\REGISTRY\\MACHINE"},
        {"HKU\\S-1-5-18", "", "\\REGISTRY\\USER\\S-1-5-18"},
        {"HKEY_USERS", "", "\\REGISTRY\\USER"},
        {"HKCR\\.txt", "", "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\.txt"},
        {"HKCC\\System", "",
         "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current\\System"},
        {"HKCU\\Software", "S-1-5-21-1", "\\REGISTRY\\USER\\S-1-5-21-1\\Software"},
        {"HKEY_CURRENT_USER", "S-1-5-21-1", "\\REGISTRY\\USER\\S-1-5-21-1"},
        {"HKCU\\Software", "", std::nullopt},
        {"\\REGISTRY\\MACHINE\\X", "", "\\REGISTRY\\MACHINE\\X"},
        {"\\registry", "", "\\registry"},
        {"HKLMX\\A", "", std::nullopt},
        {"SOFTWARE\\A", "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(KernelKeyPath(std::string_view(c.Path), c.User), c.Kernel);
        const std::u16string wide(c.Path, c.Path + std::char_traits<char>::length(c.Path));
        const std::u16string user(c.User, c.User + std::char_traits<char>::length(c.User));
        const auto kernel = KernelKeyPath(std::u16string_view(wide), user);
        ASSERT_EQ(kernel.has_value(), c.Kernel.has_value());
        if (kernel) {
            EXPECT_EQ(*kernel, std::u16string(c.Kernel->begin(), c.Kernel->end()));
        }
    }
    size_t length = 0;
    const Hive* hkcu = HiveOf(u"hkey_current_user\\x", &length);
    ASSERT_NE(hkcu, nullptr);
    EXPECT_EQ(hkcu->Short, "HKCU");
    EXPECT_TRUE(hkcu->Kernel.empty());
    EXPECT_EQ(length, 17u);
}

TEST(Vocabulary, ValueBytes) {
    using Bytes = std::vector<uint8_t>;
    EXPECT_EQ(DwordBytes(0x01020304), (Bytes{4, 3, 2, 1}));
    EXPECT_EQ(DwordBigEndianBytes(0x01020304), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(QwordBytes(0x0102030405060708), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(StringBytes(u""), (Bytes{0, 0}));
    EXPECT_EQ(StringBytes(u"A\u0416"), (Bytes{'A', 0, 0x16, 0x04, 0, 0}));
    const std::u16string strings[] = {u"a", u"", u"b"};
    EXPECT_EQ(MultiStringBytes(strings), (Bytes{'a', 0, 0, 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
    EXPECT_EQ(MultiStringBytes({}), (Bytes{0, 0}));
}

}  // namespace
}  // namespace quorvel::base
