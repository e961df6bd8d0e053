#include "client/TimeFormat.h"

#include <cstdio>

namespace quorvel::client {

namespace {

// value in exactly width digits, zero-padded; false when it is negative or
// needs more.
bool PutDigits(int value, int width, char* at) {
    if (value < 0) return false;
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return value == 0;
}

}  // namespace

std::string FormatLocalTime(const TimeStamp& t) {
    // Every event's time goes through here: the usual form is written by
    // hand, anything wider by snprintf.
    std::string fast = "0000-00-00T00:00:00.000";
    if (PutDigits(t.Year, 4, &fast[0]) && PutDigits(t.Month, 2, &fast[5]) &&
        PutDigits(t.Day, 2, &fast[8]) && PutDigits(t.Hour, 2, &fast[11]) &&
        PutDigits(t.Minute, 2, &fast[14]) && PutDigits(t.Second, 2, &fast[17]) &&
        PutDigits(t.Milliseconds, 3, &fast[20])) {
        return fast;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", t.Year, t.Month, t.Day,
                  t.Hour, t.Minute, t.Second, t.Milliseconds);
    return text;
}

bool IsPlausible(const TimeStamp& t) {
    // The years the four-digit form and the offset can show.
    return t.Year >= 1601 && t.Year <= 9999 && t.Month >= 1 && t.Month <= 12 && t.Day >= 1 &&
           t.Day <= 31 && t.Hour >= 0 && t.Hour <= 23 && t.Minute >= 0 && t.Minute <= 59 &&
           t.Second >= 0 && t.Second <= 59 && t.Milliseconds >= 0 && t.Milliseconds <= 999 &&
           t.Weekday >= 0 && t.Weekday <= 6;
}

}  // namespace quorvel::client
