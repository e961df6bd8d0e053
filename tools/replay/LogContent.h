// What a reader takes from one log, before LoadReplay orders it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/workload/Workload.h"

namespace quorvel::replay {

struct LogContent {
    std::vector<workload::Step> Steps;  // in log order
    // Images the log names for parents of the processes it shows starting:
    // those parents may never act in the log themselves.
    std::map<uint32_t, std::u16string> ParentImages;
};

}  // namespace quorvel::replay
