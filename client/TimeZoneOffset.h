// Local time with its offset from UTC. The drivers stamp their records with
// local time and no offset; the client learns the offset elsewhere (the run's
// bias, the machine's time zone at each poll, or the poll's UTC time against
// the records' local times) and writes ISO 8601 with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/IsoTime.h"
#include "client/Records.h"

namespace quorvel::client {

// The moment of a time stamp on the kernel's scale (100 ns since 1601),
// read as if it were UTC; nothing when a field is outside the calendar.
std::optional<int64_t> TicksOf(const TimeStamp& time);

// "2026-03-01T13:00:12.200": milliseconds, the records' resolution.
std::string FormatTicks(int64_t ticks);

// The offset that a record's local time shows against the UTC time of the
// poll that delivered it. A record is never newer than its poll, and the
// newest record of a poll is at most a poll period old, so the difference
// is the offset less a small delay; offsets come in quarter hours, so the
// quarter hour at or above it is taken, allowing the records to be up to a
// minute ahead of the poll's clock and up to 14 minutes behind it. Nothing
// when the result lies outside the offsets in use.
std::optional<int> OffsetFromPoll(int64_t newestLocalTicks, int64_t pollUtcTicks);

// The offset in force as the polls go by, and the one each record had.
class OffsetTracker {
public:
    // One offset for every record (a run's bias).
    void SetFixed(int offsetMinutes);
    // A poll at pollUtc with the machine's offset at that moment. Nothing
    // for an offset that cannot be known: the last one stays. onlyRaise: the
    // offset was read off records that may be old (process records wait in
    // their queue while no client polls), so that it may be too low but not
    // too high: a lower one than the last is not taken.
    void OnPoll(int64_t pollUtcTicks, std::optional<int> offsetMinutes, bool onlyRaise = false);

    // The offset of a record with this local time. Right after a change
    // (daylight saving) a record of the poll may still carry the old one:
    // the offset that puts the record between the previous poll and this
    // one is taken, else the current one. Nothing before any offset is known.
    std::optional<int> OffsetOf(int64_t localTicks) const;

private:
    std::optional<int> current_;
    std::optional<int> previous_;
    int64_t pollUtc_ = 0;
    int64_t previousPollUtc_ = 0;
    bool polled_ = false;
};

}  // namespace quorvel::client
