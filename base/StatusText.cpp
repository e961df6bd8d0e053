#include "base/StatusText.h"

#include <cstdio>

#include "base/StatusNames.h"

namespace quorvel::base {

std::string StatusText(int32_t status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", static_cast<uint32_t>(status));
    const std::string_view name = StatusName(static_cast<uint32_t>(status));
    if (!name.empty()) return std::string(name) + " (" + hex + ")";
    return std::string("status ") + hex;
}

}  // namespace quorvel::base
