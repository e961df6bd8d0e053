// The report reads an event's typed fields and falls back to what the
// event has where one is missing.
#include <gtest/gtest.h>

#include "base/CivilTime.h"
#include "tools/report/EventFields.h"

namespace quorvel::report {
namespace {

TEST(EventFields, ReadsTheTypedFieldsAndFallsBackWhereTheyAreMissing) {
    client::Event registry;
    registry.Source = client::EventSource::Registry;
    registry.RecordTime = {2026, 3, 1, 13, 0, 5, 0, 0};
    registry.LocalTicks = base::TicksFromCivil(2026, 3, 1, 13, 0, 5);
    registry.Path = "\\REGISTRY\\MACHINE\\SOFTWARE\\X";
    client::Event process = registry;
    process.Source = client::EventSource::Process;
    process.Path = "\\Device\\HarddiskVolume2\\Windows\\cmd.exe";
    client::Event placed = registry;
    placed.OffsetMinutes = 60;
    placed.UtcTicks = base::TicksFromCivil(2026, 3, 1, 12, 0, 5);
    placed.DisplayPath = "HKLM\\SOFTWARE\\X";
    placed.Image = "\\Device\\HarddiskVolume2\\a.exe";
    placed.ProcessKey = "4@133000000000000000";
    placed.Flags = {"path_truncated", "default_value"};
    client::Event placedUtc = placed;
    placedUtc.TimeInUtc = true;
    client::Event parented = process;
    parented.Image = "\\Device\\HarddiskVolume2\\b.exe";
    parented.ParentImage = "\\Device\\HarddiskVolume2\\p.exe";
    client::Event registryParented = registry;
    registryParented.ParentImage = "\\Device\\HarddiskVolume2\\p.exe";
    client::Event stored = registry;
    stored.LocalTicks.reset();
    stored.Time = "2026-03-01T13:00:05.0000000+01:00";
    client::Event year1600 = registry;
    year1600.LocalTicks.reset();
    year1600.RecordTime.Year = 1600;
    client::Event year10000 = year1600;
    year10000.RecordTime.Year = 10000;

    const int64_t local = base::TicksFromCivil(2026, 3, 1, 13, 0, 5) / base::kTicksPerSecond -
                          base::kSeconds1601To1970;
    struct Case {
        const char* Name;
        const client::Event* Event;
        EventFields Want;
    };
    const Case cases[] = {
        {"a registry event, offset not known",
         &registry,
         {"2026-03-01T13:00:05.000", "2026-03-01T13:00:05", local, registry.Path, "", "", "", {}}},
        {"a process event: its path is its image",
         &process,
         {"2026-03-01T13:00:05.000",
          "2026-03-01T13:00:05",
          local,
          process.Path,
          process.Path,
          "",
          "",
          {}}},
        {"every field there",
         &placed,
         {"2026-03-01T13:00:05.000+01:00",
          "2026-03-01T13:00:05",
          local - 3600,
          "HKLM\\SOFTWARE\\X",
          "\\Device\\HarddiskVolume2\\a.exe",
          "",
          "4@133000000000000000",
          {"path_truncated", "default_value"}}},
        {"shown in UTC: the second is UTC's",
         &placedUtc,
         {"2026-03-01T12:00:05.000Z",
          "2026-03-01T12:00:05",
          local - 3600,
          "HKLM\\SOFTWARE\\X",
          "\\Device\\HarddiskVolume2\\a.exe",
          "",
          "4@133000000000000000",
          {"path_truncated", "default_value"}}},
        {"a process event's images",
         &parented,
         {"2026-03-01T13:00:05.000",
          "2026-03-01T13:00:05",
          local,
          process.Path,
          "\\Device\\HarddiskVolume2\\b.exe",
          "\\Device\\HarddiskVolume2\\p.exe",
          "",
          {}}},
        {"only a process event names a parent",
         &registryParented,
         {"2026-03-01T13:00:05.000", "2026-03-01T13:00:05", local, registry.Path, "", "", "", {}}},
        {"a stored time, as written",
         &stored,
         {stored.Time, "2026-03-01T13:00:05", local - 3600, registry.Path, "", "", "", {}}},
        {"a year before the kernel's clock still names its second",
         &year1600,
         {"1600-03-01T13:00:05.000",
          "1600-03-01T13:00:05",
          base::TicksFromCivil(1600, 3, 1, 13, 0, 5) / base::kTicksPerSecond -
              base::kSeconds1601To1970,
          registry.Path,
          "",
          "",
          "",
          {}}},
        {"a year of five digits names none",
         &year10000,
         {"10000-03-01T13:00:05.000", "", std::nullopt, registry.Path, "", "", "", {}}},
    };
    for (const Case& c : cases) {
        const EventFields f = FieldsOf(*c.Event);
        EXPECT_EQ(f.Time, c.Want.Time) << c.Name;
        EXPECT_EQ(f.Second, c.Want.Second) << c.Name;
        EXPECT_EQ(f.Epoch, c.Want.Epoch) << c.Name;
        EXPECT_EQ(f.Path, c.Want.Path) << c.Name;
        EXPECT_EQ(f.Image, c.Want.Image) << c.Name;
        EXPECT_EQ(f.ParentImage, c.Want.ParentImage) << c.Name;
        EXPECT_EQ(f.ProcessKey, c.Want.ProcessKey) << c.Name;
        EXPECT_EQ(f.Flags, c.Want.Flags) << c.Name;
    }
}

}  // namespace
}  // namespace quorvel::report
