#include "base/Hives.h"

namespace quorvel::base {

namespace {

constexpr Hive kHives[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", "\\REGISTRY\\MACHINE"},
    {"HKU", "HKEY_USERS", "\\REGISTRY\\USER"},
    {"HKCU", "HKEY_CURRENT_USER", ""},
    {"HKCR", "HKEY_CLASSES_ROOT", "\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"},
    {"HKCC", "HKEY_CURRENT_CONFIG",
     "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current"},
};

template <typename Char>
bool SameAsciiLetter(Char unit, char c) {
    const auto fold = [](char32_t u) { return u >= U'a' && u <= U'z' ? u - (U'a' - U'A') : u; };
    return fold(static_cast<char32_t>(unit)) == fold(static_cast<unsigned char>(c));
}

// True when path starts with name and the name ends there or at a backslash.
template <typename Char>
bool StartsWithName(std::basic_string_view<Char> path, std::string_view name) {
    if (path.size() < name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (!SameAsciiLetter(path[i], name[i])) return false;
    }
    return path.size() == name.size() || path[name.size()] == Char('\\');
}

template <typename Char>
const Hive* FindHive(std::basic_string_view<Char> path, size_t* nameLength) {
    for (const Hive& hive : kHives) {
        for (std::string_view name : {hive.Short, hive.Long}) {
            if (StartsWithName(path, name)) {
                *nameLength = name.size();
                return &hive;
            }
        }
    }
    return nullptr;
}

template <typename Char>
std::basic_string<Char> Widen(std::string_view ascii) {
    return std::basic_string<Char>(ascii.begin(), ascii.end());
}

template <typename Char>
std::optional<std::basic_string<Char>> MapHive(std::basic_string_view<Char> path,
                                               std::basic_string_view<Char> user) {
    using String = std::basic_string<Char>;
    if (StartsWithName(path, kRegistryRoot)) return String(path);
    size_t length = 0;
    const Hive* hive = FindHive(path, &length);
    if (hive == nullptr) return std::nullopt;
    String mapped;
    if (!hive->Kernel.empty()) {
        mapped = Widen<Char>(hive->Kernel);
    } else if (!user.empty()) {
        mapped = Widen<Char>(kUsersRoot) + Char('\\') + String(user);
    } else {
        return std::nullopt;
    }
    return mapped + String(path.substr(length));
}

}  // namespace

std::span<const Hive> Hives() { return kHives; }

const Hive* HiveOf(std::string_view path, size_t* nameLength) { return FindHive(path, nameLength); }

const Hive* HiveOf(std::u16string_view path, size_t* nameLength) {
    return FindHive(path, nameLength);
}

std::optional<std::string> KernelKeyPath(std::string_view path, std::string_view user) {
    return MapHive(path, user);
}

std::optional<std::u16string> KernelKeyPath(std::u16string_view path, std::u16string_view user) {
    return MapHive(path, user);
}

}  // namespace quorvel::base
