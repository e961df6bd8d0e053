// Record times as ISO 8601 local time with milliseconds.
#include <gtest/gtest.h>

#include <sstream>

#include "base/CivilTime.h"
#include "client/EventJson.h"
#include "client/EventPipeline.h"
#include "client/TimeFormat.h"
#include "platform/registryclasses.h"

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

// A record's time from its typed fields: written as its fields read until
// the offset is known, then from its ticks; a time outside the calendar
// keeps the fields' text however the output is asked for.
TEST(TimeFormat, ARecordsTimeIsWrittenFromItsTypedFields) {
    struct Case {
        TimeStamp Time;
        const char* Unplaced;  // no offset known
        const char* Local;     // the offset +01:00 known
        const char* Utc;       // and --utc
    };
    const Case cases[] = {
        {{2026, 3, 1, 13, 5, 9, 7, 0},
         "2026-03-01T13:05:09.007",
         "2026-03-01T13:05:09.007+01:00",
         "2026-03-01T12:05:09.007Z"},
        // The weekday plays no part in the moment.
        {{2026, 3, 1, 13, 5, 9, 7, 7},
         "2026-03-01T13:05:09.007",
         "2026-03-01T13:05:09.007+01:00",
         "2026-03-01T12:05:09.007Z"},
        // Milliseconds past 999 are a longer fraction of the second.
        {{2026, 3, 1, 13, 5, 9, 1000, 0},
         "2026-03-01T13:05:09.1000",
         "2026-03-01T13:05:09.100+01:00",
         "2026-03-01T12:05:09.100Z"},
        {{2026, 3, 1, 13, 5, 9, 12345, 0},
         "2026-03-01T13:05:09.12345",
         "2026-03-01T13:05:09.123+01:00",
         "2026-03-01T12:05:09.123Z"},
        {{1600, 3, 1, 13, 5, 9, 7, 0},
         "1600-03-01T13:05:09.007",
         "1600-03-01T13:05:09.007",
         "1600-03-01T13:05:09.007"},
        {{10000, 3, 1, 13, 5, 9, 7, 0},
         "10000-03-01T13:05:09.007",
         "10000-03-01T13:05:09.007",
         "10000-03-01T13:05:09.007"},
        {{2026, 2, 29, 13, 5, 9, 7, 0},
         "2026-02-29T13:05:09.007",
         "2026-02-29T13:05:09.007",
         "2026-02-29T13:05:09.007"},
        {{2026, 3, 1, 13, 5, 9, -1, 0},
         "2026-03-01T13:05:09.-01",
         "2026-03-01T13:05:09.-01",
         "2026-03-01T13:05:09.-01"},
    };
    for (const Case& c : cases) {
        RegistryRecord record;
        record.Time = c.Time;
        record.NotifyClass = RegNtPostOpenKey;
        const Event decoded = DescribeRegistryRecord(record);
        EXPECT_EQ(EventJson(decoded)["time"], c.Unplaced) << c.Unplaced;
        for (const bool utc : {false, true}) {
            PipelineOptions options;
            options.Utc = utc;
            std::ostringstream out;
            EventPipeline pipeline;
            std::string error;
            ASSERT_TRUE(pipeline.Open(options, out, false, MachineNames::Standard(), &error))
                << error;
            pipeline.OnPoll(base::TicksFromCivil(2026, 3, 1, 12, 5, 10), 60);
            pipeline.Write(decoded);
            pipeline.Finish();
            const auto line = nlohmann::json::parse(out.str(), nullptr, false);
            ASSERT_TRUE(line.is_object()) << out.str();
            EXPECT_EQ(line["time"], utc ? c.Utc : c.Local) << c.Unplaced;
        }
    }
}

}  // namespace
}  // namespace quorvel::client
