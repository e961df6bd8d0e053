// The event's time as text, made from its typed fields: the one place that
// formats it for every output (JSON lines, table, CSV, ECS, the store, the
// report).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/Event.h"

namespace quorvel::client {

// ISO 8601: local time with its offset, or UTC with Z (--utc); local time
// alone where the offset is not known; a time outside the calendar as the
// record's fields read.
std::string EventTime(const Event& event);

// The local clock of a record's time stamp in ticks, where its text
// (FormatLocalTime) reads as a time: years 1601 to 9999, every field in
// its range; milliseconds past 999 read as the fraction their digits make.
std::optional<int64_t> LocalTicksOf(const TimeStamp& time);

}  // namespace quorvel::client
