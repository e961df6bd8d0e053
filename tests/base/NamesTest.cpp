// Names for people: classes, value types, information classes, and the
// Info word read according to the class of its record.
#include <gtest/gtest.h>

#include "base/Names.h"

namespace quorvel::base {
namespace {

TEST(Names, ClassNamesAndAliases) {
    const std::pair<int32_t, const char*> names[] = {
        {0, "RegNtPreDeleteKey"},
        {1, "RegNtPreSetValueKey"},
        {2, "RegNtPreDeleteValueKey"},
        {5, "RegNtPreEnumerateKey"},
        {6, "RegNtPreEnumerateValueKey"},
        {7, "RegNtPreQueryKey"},
        {8, "RegNtPreQueryValueKey"},
        {11, "RegNtPostCreateKey"},
        {13, "RegNtPostOpenKey"},
        {14, "RegNtPreKeyHandleClose"},
        {25, "RegNtPostKeyHandleClose"},
        {99, "RegNtClass99"},
        {-1, "RegNtClass-1"},
    };
    for (auto [cls, name] : names) EXPECT_EQ(NotifyClassName(cls), name);

    EXPECT_EQ(NotifyClassByName("setvalue"), 1);
    EXPECT_EQ(NotifyClassByName("REGNTPRESETVALUEKEY"), 1);
    EXPECT_EQ(NotifyClassByName("OpenKey"), 13);
    EXPECT_EQ(NotifyClassByName("CloseKey"), 14);
    EXPECT_EQ(NotifyClassByName("nonsense"), std::nullopt);
}

TEST(Names, InfoReadByTheClassOfItsRecord) {
    struct Case {
        int32_t Class;
        uint32_t Info;
        const char* Name;
    };
    const Case cases[] = {
        {1, 0, "REG_NONE"},
        {1, 1, "REG_SZ"},
        {1, 4, "REG_DWORD"},
        {1, 5, "REG_DWORD_BIG_ENDIAN"},
        {1, 7, "REG_MULTI_SZ"},
        {1, 11, "REG_QWORD"},
        {1, 12, "REG_TYPE_12"},
        {5, 0, "KeyBasicInformation"},
        {7, 2, "KeyFullInformation"},
        {7, 77, "KeyInformationClass77"},
        {6, 1, "KeyValueFullInformation"},
        {8, 2, "KeyValuePartialInformation"},
        {8, 9, "KeyValueInformationClass9"},
        {11, 0, ""},
        {14, 0, ""},
        {0, 3, "info 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Class) + "/" + std::to_string(c.Info));
        EXPECT_EQ(InfoName(c.Class, c.Info), c.Name);
    }
}

TEST(Names, ValueTypesByName) {
    EXPECT_EQ(ValueTypeByNameOrNumber("REG_DWORD"), 4u);
    EXPECT_EQ(ValueTypeByNameOrNumber("qword"), 11u);
    EXPECT_EQ(ValueTypeByNameOrNumber("REG_TYPE_99"), 99u);
    EXPECT_EQ(ValueTypeByNameOrNumber("0x20"), 32u);
    EXPECT_EQ(ValueTypeByNameOrNumber("REG_WHATEVER"), std::nullopt);
    EXPECT_EQ(KeyValueInformationClassByName("keyvaluepartialinformation"), 2u);
    EXPECT_EQ(KeyInformationClassByName("KeyFullInformation"), 2u);
    EXPECT_EQ(KeyInformationClassByName("3"), 3u);
    EXPECT_EQ(KeyInformationClassByName("KeyFull"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::base
