// The names of kernel status codes, from the boundary's one list.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::base {

// "STATUS_ACCESS_DENIED" for 0xC0000022; empty for a code the list lacks.
std::string_view StatusName(uint32_t status);

}  // namespace quorvel::base
