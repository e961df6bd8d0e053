// The user-mode kernel's clock as people read it: local time, ISO 8601.
#pragma once

#include <cstdint>
#include <string>

#include "client/Records.h"

namespace quorvel::player {

// System time (100 ns since 1601, UTC) minus the bias, as the kernel splits it.
std::string FormatLocal(int64_t systemTime, int64_t bias);
// The same as the drivers stamp it on a record.
client::TimeStamp LocalTimeStamp(int64_t systemTime, int64_t bias);

}  // namespace quorvel::player
