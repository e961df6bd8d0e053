// The report reads the fields the client adds by their JSON names and falls
// back to what the event has where they are missing or null.
#include <gtest/gtest.h>

#include "tools/report/EventFields.h"

namespace quorvel::report {
namespace {

using Json = nlohmann::ordered_json;

TEST(EventFields, PrefersTheJsonFieldsAndFallsBackWhereTheyAreMissingOrNull) {
    client::Event registry;
    registry.Source = client::EventSource::Registry;
    registry.Time = "2026-03-01T13:00:05.000";
    registry.Path = "\\REGISTRY\\MACHINE\\SOFTWARE\\X";
    client::Event process = registry;
    process.Source = client::EventSource::Process;
    process.Path = "\\Device\\HarddiskVolume2\\Windows\\cmd.exe";

    struct Case {
        const char* Name;
        const client::Event* Event;
        Json Fields;
        EventFields Want;  // Second and Epoch aside
    };
    const Case cases[] = {
        {"today's registry event",
         &registry,
         Json{{"time", registry.Time}, {"path", registry.Path}},
         {registry.Time, "", std::nullopt, registry.Path, "", "", "", {}}},
        {"today's process event: its path is its image",
         &process,
         Json{{"time", process.Time}, {"path", process.Path}},
         {process.Time, "", std::nullopt, process.Path, process.Path, "", "", {}}},
        {"every field there",
         &registry,
         Json{{"time", "2026-03-01T13:00:05.0000000+01:00"},
              {"path", registry.Path},
              {"display_path", "HKLM\\SOFTWARE\\X"},
              {"image", "\\Device\\HarddiskVolume2\\a.exe"},
              {"process_key", "4@133000000000000000"},
              {"flags", Json::array({"path_truncated", 7, "default_value"})}},
         {"2026-03-01T13:00:05.0000000+01:00",
          "",
          std::nullopt,
          "HKLM\\SOFTWARE\\X",
          "\\Device\\HarddiskVolume2\\a.exe",
          "",
          "4@133000000000000000",
          {"path_truncated", "default_value"}}},
        {"unknown images are null",
         &process,
         Json{{"time", process.Time}, {"image", nullptr}, {"parent_image", nullptr}},
         {process.Time, "", std::nullopt, process.Path, process.Path, "", "", {}}},
        {"the people's forms before the kernel's",
         &process,
         Json{{"time", process.Time},
              {"image", "\\Device\\HarddiskVolume2\\b.exe"},
              {"display_image", "C:\\b.exe"},
              {"parent_image", "\\Device\\HarddiskVolume2\\p.exe"},
              {"display_parent_image", "C:\\p.exe"}},
         {process.Time, "", std::nullopt, process.Path, "C:\\b.exe", "C:\\p.exe", "", {}}},
        {"no time in the JSON",
         &registry,
         Json{{"path", registry.Path}},
         {registry.Time, "", std::nullopt, registry.Path, "", "", "", {}}},
    };
    for (const Case& c : cases) {
        const EventFields f = FieldsOfJson(c.Fields, *c.Event);
        EXPECT_EQ(f.Time, c.Want.Time) << c.Name;
        EXPECT_EQ(f.Path, c.Want.Path) << c.Name;
        EXPECT_EQ(f.Image, c.Want.Image) << c.Name;
        EXPECT_EQ(f.ParentImage, c.Want.ParentImage) << c.Name;
        EXPECT_EQ(f.ProcessKey, c.Want.ProcessKey) << c.Name;
        EXPECT_EQ(f.Flags, c.Want.Flags) << c.Name;
        EXPECT_EQ(f.Second, "2026-03-01T13:00:05") << c.Name;
        EXPECT_TRUE(f.Epoch.has_value()) << c.Name;
    }
}

}  // namespace
}  // namespace quorvel::report
