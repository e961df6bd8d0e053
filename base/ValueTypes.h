// Registry value types by name, as the platform spells them. The numbers are
// the boundary's (platform/valuetypes.h); this header does not include them,
// so that it can sit beside <windows.h>, which spells them as macros.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::base {

struct NamedValueType {
    std::string_view Name;
    uint32_t Type;
};

// REG_NONE .. REG_QWORD, in number order.
std::span<const NamedValueType> ValueTypeNames();

// "REG_DWORD"; "REG_TYPE_<n>" for a number the platform does not name.
std::string ValueTypeName(uint32_t type);

// The type a platform name stands for, ASCII case-insensitively: the names
// above and the platform's second spellings REG_DWORD_LITTLE_ENDIAN and
// REG_QWORD_LITTLE_ENDIAN.
std::optional<uint32_t> ValueTypeByName(std::string_view name);

}  // namespace quorvel::base
