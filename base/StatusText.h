// Kernel status codes as people read them.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::base {

// "STATUS_ACCESS_DENIED (0xc0000022)"; "status 0x..." for others.
std::string StatusText(int32_t status);

}  // namespace quorvel::base
