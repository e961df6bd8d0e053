// The scenario's times as system time (100-ns units since 1601-01-01, UTC,
// base/CivilTime.h), without the kernel: the workload is built before any
// kernel runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::workload {

// "2026-03-01T12:00:00", with optional ".fff" (up to 7 digits) and "Z".
std::optional<int64_t> ParseUtcTime(std::string_view text);

// "1.5", "20", "0.0000001": seconds as ticks; no sign, no exponent.
std::optional<int64_t> ParseSeconds(std::string_view text);

// "+01:00", "-05:30", "UTC", "Z": the local offset from UTC (-12:00 to
// +14:00, in quarter hours), returned as the kernel's bias (local = UTC -
// bias), in ticks.
std::optional<int64_t> ParseTimeZoneBias(std::string_view text);

}  // namespace quorvel::workload
