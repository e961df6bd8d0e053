// Record times as ISO 8601 local time with milliseconds.
#include <gtest/gtest.h>

#include "client/TimeFormat.h"

namespace quorvel::client {
namespace {

TEST(TimeFormat, IsoLocalTimeWithMilliseconds) {
    EXPECT_EQ(FormatLocalTime(TimeStamp{2026, 3, 1, 13, 5, 9, 7, 0}), "2026-03-01T13:05:09.007");
    EXPECT_EQ(FormatLocalTime(TimeStamp{1999, 12, 31, 23, 59, 59, 999, 5}),
              "1999-12-31T23:59:59.999");
    // Fields wider than their columns, or negative, keep printf's form.
    EXPECT_EQ(FormatLocalTime(TimeStamp{30828, 9, 14, 2, 48, 5, 477, 0}),
              "30828-09-14T02:48:05.477");
    EXPECT_EQ(FormatLocalTime(TimeStamp{}), "0000-00-00T00:00:00.000");
    EXPECT_EQ(FormatLocalTime(TimeStamp{2026, 3, 1, 13, 5, 9, 1000, 0}),
              "2026-03-01T13:05:09.1000");
    EXPECT_EQ(FormatLocalTime(TimeStamp{2026, -1, 1, 13, 5, 9, 7, 0}), "2026--1-01T13:05:09.007");
    EXPECT_TRUE(IsPlausible(TimeStamp{2026, 3, 1, 13, 5, 9, 7, 0}));
    EXPECT_FALSE(IsPlausible(TimeStamp{}));
}

}  // namespace
}  // namespace quorvel::client
