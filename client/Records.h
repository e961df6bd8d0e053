// The two drivers' records as the client holds them once copied out of a
// poll's bytes: plain values, no kernel types.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::client {

// A TIME_FIELDS as delivered: local time, eight 16-bit fields.
struct TimeStamp {
    int16_t Year = 0;
    int16_t Month = 0;
    int16_t Day = 0;
    int16_t Hour = 0;
    int16_t Minute = 0;
    int16_t Second = 0;
    int16_t Milliseconds = 0;
    int16_t Weekday = 0;
};

// One registry record of a poll's stream.
struct RegistryRecord {
    uint64_t Offset = 0;  // where the record starts in its poll's bytes
    int32_t NotifyClass = 0;
    TimeStamp Time;
    uint32_t ProcessId = 0;
    uint32_t Info = 0;
    std::u16string Name;  // key path, for value operations "\" and the value name; no final NUL
    std::vector<uint8_t> Data;
};

// One process record.
struct ProcessRecord {
    TimeStamp Time;
    uint32_t ParentId = 0;
    uint32_t ProcessId = 0;
    uint8_t Create = 0;          // 1 started, 0 exited, as the kernel flagged it
    std::u16string ImagePath;    // up to its NUL
    bool PathTerminated = true;  // false: no NUL in the whole area
};

// Where a stream stopped being well formed. Message names the offset.
struct StreamError {
    uint64_t Offset = 0;
    std::string Message;
};

}  // namespace quorvel::client
