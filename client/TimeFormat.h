// TIME_FIELDS as ISO 8601 local time with milliseconds.
#pragma once

#include <string>

#include "client/Records.h"

namespace quorvel::client {

// "2026-03-01T13:00:00.250". The record carries local time without its
// offset, so none is written. Fields out of their calendar range are
// written as they are (never negative in a sound record).
std::string FormatLocalTime(const TimeStamp& time);

// Whether every field lies in its calendar range.
bool IsPlausible(const TimeStamp& time);

}  // namespace quorvel::client
