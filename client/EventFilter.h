// Which events to show: by process id, by operation, by path prefix.
// Within one kind the choices are alternatives; the kinds must all match.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/Event.h"

namespace quorvel::client {

class EventFilter {
public:
    void AddProcessId(uint32_t pid) { pids_.push_back(pid); }
    // A class name ("RegNtPreSetValueKey"), its alias ("SetValue"),
    // ProcessStart or ProcessExit, case-insensitively. False for a name that
    // means nothing, so that a typo is a usage error instead of no output.
    bool AddOperation(std::string_view name);
    // Registry paths compare case-insensitively. HKLM\, HKU\ and HKCR\ (and
    // the long hive names) are taken as their \REGISTRY\ forms.
    void AddPathPrefix(std::string_view prefix);

    // Debug lines always pass: they are asked for separately.
    bool Matches(const Event& event) const;
    bool Empty() const { return pids_.empty() && ops_.empty() && prefixes_.empty(); }

private:
    std::vector<uint32_t> pids_;
    std::vector<std::string> ops_;  // canonical operation names
    std::vector<std::u16string> prefixes_;
};

// The kernel form of a path that starts with a hive (base::KernelKeyPath;
// HKCU has no user here). Anything else is returned unchanged.
std::u16string KernelRegistryPath(std::u16string_view path);

}  // namespace quorvel::client
