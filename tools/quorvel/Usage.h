// Usage errors that CLI11 words in its own terms ("A subcommand is
// required" for an unknown option or subcommand), said in the command's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::tools {

// What is wrong with a command line that names no subcommand this build has,
// or nullopt where CLI11's own message says it (no arguments at all, help).
// `subcommands` are the names this build has.
std::optional<std::string> SubcommandProblem(const std::vector<std::string>& args,
                                             const std::vector<std::string>& subcommands);

// --buffer SIZE as bytes: from the smallest record up to 4 GiB - 1; the
// error names the range.
bool ParseBufferSize(const std::string& text, uint32_t* bytes, std::string* error);

}  // namespace quorvel::tools
