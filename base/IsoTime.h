// ISO 8601 times as people and logs write them, and offsets from UTC: the
// words of time that the client, the workload and the tools share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::base {

// Offsets are minutes east of UTC: +60 for UTC+01:00. The kernel's bias is
// the other way round (local = UTC - bias) and in 100-ns ticks.
inline constexpr int kMinOffsetMinutes = -12 * 60;
inline constexpr int kMaxOffsetMinutes = 14 * 60;

int OffsetFromBias(int64_t biasTicks);
int64_t BiasFromOffset(int offsetMinutes);

// "+01:00", "-05:30", "+00:00".
std::string FormatOffset(int offsetMinutes);
// "+01:00", "-05:30": minutes, within the offsets in use; nothing else.
std::optional<int> ParseOffset(std::string_view text);

// Parses "2026-03-01T13:00:12", with an optional fraction (up to 7 digits)
// and an optional "Z" or "+HH:MM"/"-HH:MM", ' ' allowed for 'T'. *ticks is
// the moment as written; *offsetMinutes is set when an offset was given
// (0 for Z). False when the text is not such a time.
bool ParseIsoTime(std::string_view text, int64_t* ticks, std::optional<int>* offsetMinutes);

}  // namespace quorvel::base
