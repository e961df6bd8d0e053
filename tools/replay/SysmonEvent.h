// One Sysmon event, from a JSON line or an EVTX record alike, turned into
// workload steps.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tools/replay/LogContent.h"

namespace quorvel::replay {

inline constexpr std::string_view kSysmonChannel = "Microsoft-Windows-Sysmon/Operational";

// The event's fields by name, as text: "Channel", "EventID" and the event
// data ("ProcessId", "UtcTime", "TargetObject", ...).
using SysmonFieldLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Appends the steps of one event: one for event 1 (process create), 5
// (terminated), 12 (CreateKey, DeleteKey, DeleteValue), 13 (SetValue) and 14
// (RenameKey); none for other channels and other events. A process create
// also names its parent's image. False, with *error
// naming the origin, when an event the replay uses lacks a field or holds one
// it cannot read.
bool AppendSysmonSteps(const SysmonFieldLookup& field, const std::string& origin, LogContent* log,
                       std::string* error);

}  // namespace quorvel::replay
