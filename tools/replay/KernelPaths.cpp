#include "tools/replay/KernelPaths.h"

#include <array>

#include "tools/replay/Text.h"

namespace quorvel::replay {

namespace {

struct HiveName {
    std::string_view Logged;
    std::string_view Kernel;  // empty: the current user's hive
};

constexpr std::array<HiveName, 10> kHives = {{
    {"HKLM", "\\REGISTRY\\MACHINE"},
    {"HKEY_LOCAL_MACHINE", "\\REGISTRY\\MACHINE"},
    {"HKU", "\\REGISTRY\\USER"},
    {"HKEY_USERS", "\\REGISTRY\\USER"},
    {"HKCU", ""},
    {"HKEY_CURRENT_USER", ""},
    {"HKCR", "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"},
    {"HKEY_CLASSES_ROOT", "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"},
    {"HKCC", "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
    {"HKEY_CURRENT_CONFIG",
     "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
}};

// Maps the hive of a logged path, keeping the rest (and any trailing
// backslash) as it is.
bool MapHive(std::string_view logged, std::string* mapped) {
    if (StartsWithIgnoreCase(logged, "\\REGISTRY\\") || EqualsIgnoreCase(logged, "\\REGISTRY")) {
        *mapped = std::string(logged);
        return true;
    }
    for (const HiveName& hive : kHives) {
        if (!StartsWithIgnoreCase(logged, hive.Logged)) continue;
        const std::string_view rest = logged.substr(hive.Logged.size());
        if (!rest.empty() && rest.front() != '\\') continue;
        if (hive.Kernel.empty()) {
            *mapped = "\\REGISTRY\\USER\\" + std::string(kCurrentUserSid);
        } else {
            *mapped = std::string(hive.Kernel);
        }
        *mapped += rest;
        return true;
    }
    return false;
}

}  // namespace

bool KernelKeyPath(std::string_view loggedPath, std::u16string* kernelPath) {
    std::string mapped;
    if (!MapHive(Trim(loggedPath), &mapped)) return false;
    while (mapped.size() > 1 && mapped.back() == '\\') mapped.pop_back();
    *kernelPath = Utf8ToUtf16(mapped);
    return true;
}

bool KernelValuePath(std::string_view loggedPath, std::u16string* kernelKeyPath,
                     std::u16string* valueName) {
    std::string mapped;
    if (!MapHive(Trim(loggedPath), &mapped)) return false;
    // The hive part holds no value name: search after "\REGISTRY\".
    constexpr size_t kRootLength = 10;
    size_t split = mapped.find("\\\\", kRootLength);
    if (split == std::string::npos) split = mapped.rfind('\\');
    if (split == std::string::npos || split < kRootLength) return false;
    std::string_view value = std::string_view(mapped).substr(split + 1);
    if (EqualsIgnoreCase(value, "(Default)")) value = {};
    *valueName = Utf8ToUtf16(value);
    *kernelKeyPath = Utf8ToUtf16(std::string_view(mapped).substr(0, split));
    return true;
}

std::u16string KernelImagePath(std::string_view loggedPath) {
    std::string_view path = Trim(loggedPath);
    if (path.starts_with("\\??\\") || path.starts_with("\\\\?\\")) path.remove_prefix(4);
    if (path.size() >= 2 && path[1] == ':') {
        const char letter = static_cast<char>(path[0] & ~0x20);
        if (letter >= 'A' && letter <= 'Z') {
            std::string device;
            if (letter <= 'B') {
                device = "\\Device\\Floppy" + std::to_string(letter - 'A');
            } else {
                device = "\\Device\\HarddiskVolume" + std::to_string(letter - 'C' + 2);
            }
            return Utf8ToUtf16(device + std::string(path.substr(2)));
        }
    }
    if (path.starts_with("\\\\")) {
        return Utf8ToUtf16("\\Device\\Mup" + std::string(path.substr(1)));
    }
    return Utf8ToUtf16(path);
}

}  // namespace quorvel::replay
