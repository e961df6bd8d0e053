// Times as logs write them, turned into the workload's clock: 100-ns units
// since 1601-01-01 (the kernel's system time, base/CivilTime.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace quorvel::replay {

// "2020-10-22 05:31:06.410" (a "T" may stand for the blank; the fraction has
// 0 to 7 digits; a trailing "Z" is allowed).
bool ParseDateTime(std::string_view text, int64_t* ticks);

// "18:11:37,4666062", "18:11:37.4666062" or "6:11:37.4666062 PM": ticks since
// midnight.
bool ParseTimeOfDay(std::string_view text, int64_t* ticks);

}  // namespace quorvel::replay
