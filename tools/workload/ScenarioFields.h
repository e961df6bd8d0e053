// Splits one scenario line into fields: blanks separate them, a field in
// double quotes may hold blanks ("" inside stands for one quote), and a '#'
// at the start of a field begins a comment. Backslashes are plain characters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::workload {

// False with *error set for an unterminated quote or a quote glued to text.
bool SplitFields(std::string_view line, std::vector<std::string>* fields, std::string* error);

}  // namespace quorvel::workload
