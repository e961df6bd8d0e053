#include "client/TimeFormat.h"

#include <cstdio>

namespace quorvel::client {

std::string FormatLocalTime(const TimeStamp& t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.Year, t.Month, t.Day,
                  t.Hour, t.Minute, t.Second, t.Milliseconds);
    return text;
}

bool IsPlausible(const TimeStamp& t) {
    return t.Year >= 1601 && t.Month >= 1 && t.Month <= 12 && t.Day >= 1 && t.Day <= 31 &&
           t.Hour >= 0 && t.Hour <= 23 && t.Minute >= 0 && t.Minute <= 59 && t.Second >= 0 &&
           t.Second <= 59 && t.Milliseconds >= 0 && t.Milliseconds <= 999 && t.Weekday >= 0 &&
           t.Weekday <= 6;
}

}  // namespace quorvel::client
