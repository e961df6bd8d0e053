// Names for people: registry notification classes, value types and the
// information classes that enumerations and queries ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registryclasses.h"

namespace quorvel::base {

// The platform's name of a notification class ("RegNtPreSetValueKey");
// "RegNtClass<n>" for a number the platform does not name.
std::string NotifyClassName(int32_t notifyClass);
// A short alias for filters ("SetValue"), or empty when there is none.
std::string_view NotifyClassAlias(int32_t notifyClass);
// The class whose name or alias this is, case-insensitively.
std::optional<int32_t> NotifyClassByName(std::string_view name);

// The type whose name this is ("REG_DWORD", "dword", "REG_TYPE_<n>" or a
// number); ValueTypeName goes the other way.
std::optional<uint32_t> ValueTypeByNameOrNumber(std::string_view name);

// KEY_INFORMATION_CLASS and KEY_VALUE_INFORMATION_CLASS names.
std::string KeyInformationClassName(uint32_t infoClass);
std::string KeyValueInformationClassName(uint32_t infoClass);
// The class whose name this is (case-insensitively), or a number.
std::optional<uint32_t> KeyInformationClassByName(std::string_view name);
std::optional<uint32_t> KeyValueInformationClassByName(std::string_view name);

// What a record's Info word means for its class: a value type for set
// value, an information class for enumerations and queries. Empty for
// classes whose Info carries nothing (0), else "info <n>".
std::string InfoName(int32_t notifyClass, uint32_t info);

// Names of process events, and whether a name means one of them.
inline constexpr std::string_view kProcessStartName = "ProcessStart";
inline constexpr std::string_view kProcessExitName = "ProcessExit";

}  // namespace quorvel::base
