#include "base/StatusNames.h"

namespace quorvel::base {

namespace {

struct Named {
    uint32_t Code;
    std::string_view Name;
};

constexpr Named kNames[] = {
#define QUORVEL_STATUS(name, value) {value##U, #name},
#include "platform/statuslist.h"
#undef QUORVEL_STATUS
};

}  // namespace

std::string_view StatusName(uint32_t status) {
    for (const Named& n : kNames) {
        if (n.Code == status) return n.Name;
    }
    return {};
}

}  // namespace quorvel::base
