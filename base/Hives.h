// The registry's hives by the names people and logs write ("HKLM",
// "HKEY_LOCAL_MACHINE") and the kernel's names for them ("\REGISTRY\MACHINE").
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::base {

struct Hive {
    std::string_view Short;   // "HKLM"
    std::string_view Long;    // "HKEY_LOCAL_MACHINE"
    std::string_view Kernel;  // "\REGISTRY\MACHINE"; empty for HKCU: whose hive depends on the user
};

inline constexpr std::string_view kRegistryRoot = "\\REGISTRY";
inline constexpr std::string_view kUsersRoot = "\\REGISTRY\\USER";

std::span<const Hive> Hives();

// The hive a path starts with, by either name (ASCII case-insensitively)
// followed by a backslash or the end of the path; *nameLength gets the
// length of the name as written. Null when it starts with none.
const Hive* HiveOf(std::string_view path, size_t* nameLength);
const Hive* HiveOf(std::u16string_view path, size_t* nameLength);

// "HKLM\A\B" -> "\REGISTRY\MACHINE\A\B", the rest (trailing backslashes
// too) as written; HKCU goes under \REGISTRY\USER\<user>. A path already
// under \REGISTRY stays as it is. Nothing for a path that starts with no
// hive, or with HKCU when user is empty.
std::optional<std::string> KernelKeyPath(std::string_view path, std::string_view user = {});
std::optional<std::u16string> KernelKeyPath(std::u16string_view path,
                                            std::u16string_view user = {});

}  // namespace quorvel::base
