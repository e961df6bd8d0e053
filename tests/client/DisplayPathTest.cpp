// The forms people type next to the kernel's: each hive and drive one way,
// typed paths the other way, and the paths no kernel path can start with.
#include <gtest/gtest.h>

#include "base/Utf.h"
#include "client/DisplayPath.h"

namespace quorvel::client {
namespace {

constexpr std::u16string_view kUser = u"S-1-5-21-1-2-3-1001";

MachineNames WithUser() {
    MachineNames names = MachineNames::Standard();
    names.CurrentUser = kUser;
    return names;
}

TEST(DisplayPath, RegistryPathsShowTheirHive) {
    const std::pair<std::u16string_view, const char*> cases[] = {
        {u"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft", "HKLM\\SOFTWARE\\Microsoft"},
        {u"\\REGISTRY\\MACHINE", "HKLM"},
        {u"\\registry\\machine\\system\\x", "HKLM\\system\\x"},
        {u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\.txt", "HKCR\\.txt"},
        {u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes", "HKCR"},
        {u"\\REGISTRY\\MACHINE\\SOFTWARE\\ClassesX\\y", "HKLM\\SOFTWARE\\ClassesX\\y"},
        {u"\\REGISTRY\\USER\\S-1-5-21-1\\Software\\Run", "HKU\\S-1-5-21-1\\Software\\Run"},
        {u"\\REGISTRY\\USER", "HKU"},
        {u"\\REGISTRY\\MACHINEX\\y", "\\REGISTRY\\MACHINEX\\y"},
        {u"\\REGISTRY\\A\\{guid}\\Root", "\\REGISTRY\\A\\{guid}\\Root"},
        {u"", ""},
        // Beyond ASCII, and an unpaired surrogate right behind the hive.
        {u"\\REGISTRY\\MACHINE\\Caf\u00e9\\\U0001F600", "HKLM\\Caf\xc3\xa9\\\xf0\x9f\x98\x80"},
        {u"\\REGISTRY\\USER\\\xd800x", "HKU\\\xef\xbf\xbdx"},
    };
    for (const auto& [kernel, shown] : cases) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(DisplayRegistryPath(kernel), shown);
        // Given the path's UTF-8 form too, the same.
        EXPECT_EQ(DisplayRegistryPath(kernel, base::Utf16ToUtf8Lossy(kernel)), shown);
    }
}

TEST(DisplayPath, ImagePathsShowTheirDrive) {
    const MachineNames names = MachineNames::Standard();
    const std::pair<std::u16string_view, const char*> cases[] = {
        {u"\\Device\\HarddiskVolume2\\Windows\\explorer.exe", "C:\\Windows\\explorer.exe"},
        {u"\\device\\harddiskvolume2\\x.exe", "C:\\x.exe"},
        {u"\\Device\\HarddiskVolume3\\Tools\\a.exe", "D:\\Tools\\a.exe"},
        {u"\\Device\\HarddiskVolume25\\z.exe", "Z:\\z.exe"},
        {u"\\Device\\HarddiskVolume21\\v.exe", "V:\\v.exe"},  // not volume 2 and a "1"
        {u"\\Device\\Floppy0\\a.exe", "A:\\a.exe"},
        {u"\\Device\\Mup\\server\\share\\t.exe", "\\\\server\\share\\t.exe"},
        {u"\\Device\\HarddiskVolume1\\boot.exe", "\\Device\\HarddiskVolume1\\boot.exe"},
        {u"\\Device\\HarddiskVolume26\\x.exe", "\\Device\\HarddiskVolume26\\x.exe"},
        {u"\\SystemRoot\\System32\\smss.exe", "\\SystemRoot\\System32\\smss.exe"},
        {u"Registry", "Registry"},
    };
    for (const auto& [kernel, shown] : cases) {
        SCOPED_TRACE(shown);
        EXPECT_EQ(DisplayFilePath(kernel, names), shown);
    }
    // Another machine's device map.
    MachineNames other;
    other.Drives.push_back({'E', u"\\Device\\HarddiskVolume2"});
    EXPECT_EQ(DisplayFilePath(u"\\Device\\HarddiskVolume2\\x.exe", other), "E:\\x.exe");
}

TEST(DisplayPath, TypedPathsTakeTheirKernelForm) {
    struct Case {
        const char16_t* Typed;
        const char16_t* Kernel;  // null: none can be had
        const char* Why;
    };
    const Case cases[] = {
        {u"HKLM\\SOFTWARE", u"\\REGISTRY\\MACHINE\\SOFTWARE", ""},
        {u"hkey_local_machine\\SYSTEM", u"\\REGISTRY\\MACHINE\\SYSTEM", ""},
        {u"HKU\\S-1", u"\\REGISTRY\\USER\\S-1", ""},
        {u"HKCR\\.txt", u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes\\.txt", ""},
        {u"HKCU\\Software\\Run", u"\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\Software\\Run", ""},
        {u"C:\\Windows", u"\\Device\\HarddiskVolume2\\Windows", ""},
        {u"d:\\tools", u"\\Device\\HarddiskVolume3\\tools", ""},
        {u"C:", u"\\Device\\HarddiskVolume2", ""},
        {u"\\\\server\\share", u"\\Device\\Mup\\server\\share", ""},
        {u"\\REGISTRY\\MACHINE", u"\\REGISTRY\\MACHINE", ""},
        {u"\\Device\\HarddiskVolume2", u"\\Device\\HarddiskVolume2", ""},
        {u"SOFTWARE\\Microsoft", nullptr, "names no root"},
        {u"C:Windows", nullptr, "names no root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(
            std::string(std::u16string_view(c.Typed).begin(), std::u16string_view(c.Typed).end()));
        std::string why;
        const auto kernel = KernelFormOf(c.Typed, WithUser(), &why);
        if (c.Kernel == nullptr) {
            EXPECT_FALSE(kernel);
            EXPECT_NE(why.find(c.Why), std::string::npos) << why;
        } else {
            ASSERT_TRUE(kernel) << why;
            EXPECT_EQ(*kernel, c.Kernel);
        }
    }
}

TEST(DisplayPath, WhatTheMachineDoesNotKnowCanNeverBeTyped) {
    MachineNames noUser = MachineNames::Standard();
    std::string why;
    EXPECT_FALSE(KernelFormOf(u"HKCU\\Software", noUser, &why));
    EXPECT_EQ(why, "HKCU is the current user's hive, and the user is unknown");
    EXPECT_FALSE(KernelFormOf(u"HKEY_CURRENT_USER\\Software", noUser, &why));

    MachineNames oneDrive;
    oneDrive.Drives.push_back({'C', u"\\Device\\HarddiskVolume4"});
    EXPECT_FALSE(KernelFormOf(u"D:\\x", oneDrive, &why));
    EXPECT_EQ(why, "drive D: is no volume here");
    EXPECT_EQ(KernelFormOf(u"c:\\x", oneDrive, &why), u"\\Device\\HarddiskVolume4\\x");
}

}  // namespace
}  // namespace quorvel::client
