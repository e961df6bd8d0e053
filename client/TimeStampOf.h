// Copies a delivered TIME_FIELDS into the client's own TimeStamp.
#pragma once

#include "client/Records.h"
#include "platform/basetypes.h"

namespace quorvel::client {

inline TimeStamp TimeStampOf(const TIME_FIELDS& fields) {
    TimeStamp t;
    t.Year = fields.Year;
    t.Month = fields.Month;
    t.Day = fields.Day;
    t.Hour = fields.Hour;
    t.Minute = fields.Minute;
    t.Second = fields.Second;
    t.Milliseconds = fields.Milliseconds;
    t.Weekday = fields.Weekday;
    return t;
}

}  // namespace quorvel::client
