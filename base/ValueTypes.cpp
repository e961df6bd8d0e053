/*
 * Maps registry type numbers to names and back through a table expanded at compile time from the
 * platform's list. Number to name is an index into it; name to number is a scan that goes on to
 * the second spellings.
 */
#include "base/ValueTypes.h"

#include "base/CaseFold.h"
#include "platform/valuetypes.h"

namespace quorvel::base {

namespace {

constexpr NamedValueType kNames[] = {
#define QUORVEL_VALUE_TYPE(name, value) {#name, value},
#include "platform/valuetypelist.h"
#undef QUORVEL_VALUE_TYPE
};

// ValueTypeName indexes the list by number.
constexpr bool InNumberOrder() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
        if (kNames[i].Type != i) return false;
    }
    return true;
}
// Type is compared with the index, so a gap or swap in the list stops the build instead of
// shifting names.
static_assert(InNumberOrder());

constexpr NamedValueType kSecondSpellings[] = {
    {"REG_DWORD_LITTLE_ENDIAN", REG_DWORD},
    {"REG_QWORD_LITTLE_ENDIAN", REG_QWORD},
};

}  // namespace

std::span<const NamedValueType> ValueTypeNames() { return kNames; }

std::string ValueTypeName(uint32_t type) {
    if (type < std::size(kNames)) return std::string(kNames[type].Name);
    return "REG_TYPE_" + std::to_string(type);
}

std::optional<uint32_t> ValueTypeByName(std::string_view name) {
    for (const NamedValueType& entry : kNames) {
        if (EqualsIgnoreAsciiCase(entry.Name, name)) return entry.Type;
    }
    for (const NamedValueType& entry : kSecondSpellings) {
        if (EqualsIgnoreAsciiCase(entry.Name, name)) return entry.Type;
    }
    // Made-up names such as REG_TYPE_99 are not parsed back; they end here.
    return std::nullopt;
}

}  // namespace quorvel::base
