// Scenario files: a workload written by hand, one command per line. The
// format is described in docs/quorvel.md ("Scenario files") and in
// DefaultScenario.cpp, which is itself a scenario.
#pragma once

#include <string>
#include <string_view>

#include "tools/workload/Workload.h"

namespace quorvel::workload {

// Parses a whole scenario; name is what error messages call the file.
// Errors read "name:line: what is wrong". *out is replaced only on success.
bool ParseScenario(std::string_view text, const std::string& name, Workload* out,
                   std::string* error);

// Reads and parses a file ("cannot read FILE: reason" when it cannot be read).
bool LoadScenario(const std::string& path, Workload* out, std::string* error);

// The built-in default: about a minute of a Windows session (see
// DefaultScenario.cpp).
std::string_view DefaultScenarioText();
Workload DefaultWorkload();

}  // namespace quorvel::workload
