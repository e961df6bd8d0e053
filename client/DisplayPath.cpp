#include "client/DisplayPath.h"

#include "base/CaseFold.h"
#include "base/Hives.h"
#include "base/Utf.h"

namespace quorvel::client {

namespace {

// The short names people type, most specific first.
struct RegistryForm {
    std::u16string_view Kernel;
    std::string_view Typed;
};
constexpr RegistryForm kRegistryForms[] = {
    {u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes", "HKCR"},
    {u"\\REGISTRY\\MACHINE", "HKLM"},
    {u"\\REGISTRY\\USER", "HKU"},
};

constexpr std::u16string_view kMup = u"\\Device\\Mup";

// The rest of path behind prefix when path starts with it (case-insensitively)
// and the prefix ends at a backslash or the end of the path.
std::optional<std::u16string_view> Behind(std::u16string_view path, std::u16string_view prefix) {
    if (!base::StartsWithIgnoreCase(path, prefix)) return std::nullopt;
    const std::u16string_view rest = path.substr(prefix.size());
    if (!rest.empty() && rest.front() != u'\\') return std::nullopt;
    return rest;
}

char Upper(char16_t c) { return static_cast<char>(c >= u'a' && c <= u'z' ? c - (u'a' - u'A') : c); }

bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

}  // namespace

MachineNames MachineNames::Standard() {
    MachineNames names;
    names.Drives.push_back({'A', u"\\Device\\Floppy0"});
    names.Drives.push_back({'B', u"\\Device\\Floppy1"});
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        const std::string device = "\\Device\\HarddiskVolume" + std::to_string(letter - 'C' + 2);
        names.Drives.push_back({letter, std::u16string(device.begin(), device.end())});
    }
    return names;
}

std::string DisplayRegistryPath(std::u16string_view kernelPath, std::string_view utf8) {
    for (const RegistryForm& form : kRegistryForms) {
        if (Behind(kernelPath, form.Kernel)) {
            // The prefixes are ASCII, one byte a unit, and the rest starts at
            // a backslash: its UTF-8 form is the tail of the whole's.
            return std::string(form.Typed) + std::string(utf8.substr(form.Kernel.size()));
        }
    }
    return std::string(utf8);
}

std::string DisplayRegistryPath(std::u16string_view kernelPath) {
    for (const RegistryForm& form : kRegistryForms) {
        if (auto rest = Behind(kernelPath, form.Kernel)) {
            return std::string(form.Typed) + base::Utf16ToUtf8Lossy(*rest);
        }
    }
    return base::Utf16ToUtf8Lossy(kernelPath);
}

std::string DisplayFilePath(std::u16string_view kernelPath, const MachineNames& names) {
    for (const DriveLetter& drive : names.Drives) {
        if (drive.Device.empty()) continue;
        if (auto rest = Behind(kernelPath, drive.Device)) {
            return std::string{drive.Letter, ':'} + base::Utf16ToUtf8Lossy(*rest);
        }
    }
    if (auto rest = Behind(kernelPath, kMup); rest && !rest->empty()) {
        return "\\" + base::Utf16ToUtf8Lossy(*rest);
    }
    return base::Utf16ToUtf8Lossy(kernelPath);
}

std::optional<std::u16string> KernelFormOf(std::u16string_view typed, const MachineNames& names,
                                           std::string* why) {
    size_t nameLength = 0;
    if (const base::Hive* hive = base::HiveOf(typed, &nameLength)) {
        if (auto kernel = base::KernelKeyPath(typed, names.CurrentUser)) return kernel;
        *why = std::string(hive->Short) + " is the current user's hive, and the user is unknown";
        return std::nullopt;
    }
    if (typed.size() >= 2 && IsLetter(typed[0]) && typed[1] == u':' &&
        (typed.size() == 2 || typed[2] == u'\\')) {
        const char letter = Upper(typed[0]);
        for (const DriveLetter& drive : names.Drives) {
            if (drive.Letter == letter && !drive.Device.empty()) {
                return drive.Device + std::u16string(typed.substr(2));
            }
        }
        *why = "drive " + std::string(1, letter) + ": is no volume here";
        return std::nullopt;
    }
    if (typed.size() > 2 && typed[0] == u'\\' && typed[1] == u'\\' && typed[2] != u'?') {
        return std::u16string(kMup) + std::u16string(typed.substr(1));
    }
    if (!typed.empty() && typed[0] == u'\\') return std::u16string(typed);
    *why = "the path names no root (a hive, a drive or \\)";
    return std::nullopt;
}

}  // namespace quorvel::client
