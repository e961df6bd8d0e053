// What a record itself shows lost or in doubt, as flag names on its event:
// the drivers cut long names silently and leave the unnamed default value
// without a name, so the client says where that may have happened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/Records.h"

namespace quorvel::client {

// The image path filled the record's copy area: the name may be cut.
inline constexpr std::string_view kFlagPathTruncated = "path_truncated";
// The key name filled the registry monitor's name buffer: it may be cut.
inline constexpr std::string_view kFlagKeyNameAtLimit = "key_name_at_limit";
// A set or query without a value name: the key's unnamed default value.
inline constexpr std::string_view kFlagDefaultValue = "default_value";
// A field of the time stamp lies outside the calendar.
inline constexpr std::string_view kFlagTimeOutOfRange = "time_out_of_range";
// The key name holds an unpaired surrogate: the text shows U+FFFD for it.
inline constexpr std::string_view kFlagNameUnpairedSurrogate = "name_unpaired_surrogate";

// Every flag name, in the order the summary lists them.
const std::vector<std::string_view>& AllRecordFlags();

std::vector<std::string> RegistryRecordFlags(const RegistryRecord& record);
std::vector<std::string> ProcessRecordFlags(const ProcessRecord& record);

// Whether a registry record names the unnamed default value: the driver
// leaves such a set or query with the key name alone, Info 0 and no data.
bool NamesDefaultValue(const RegistryRecord& record);

}  // namespace quorvel::client
