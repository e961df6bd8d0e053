// The fields of an event that the report reads, by their JSON names
// (client::EventJson), so that a field the client adds is used as soon as
// it is there; where it is not, what the event has today stands in. Every
// such choice is made here and nowhere else.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/Event.h"

namespace quorvel::report {

struct EventFields {
    std::string Time;              // as the event gives it
    std::string Second;            // its local second, "2026-03-01T13:00:05"; empty when unreadable
    std::optional<int64_t> Epoch;  // that second in seconds since 1970 UTC, when readable
    std::string Path;              // display_path, else the kernel path
    // display_image, else image (a process event's own), else a process
    // event's path; empty when unknown.
    std::string Image;
    std::string ParentImage;  // display_parent_image, else parent_image
    std::string ProcessKey;   // process_key, else empty (the builder makes one)
    std::vector<std::string> Flags;
};

EventFields FieldsOf(const client::Event& event);
// The same from the event's JSON object as given.
EventFields FieldsOfJson(const nlohmann::ordered_json& json, const client::Event& event);

// "2026-03-01T13:00:05.250+01:00" (any fraction, offset, Z or none): the
// local second's text and its seconds since 1970 UTC (local, when the time
// names no offset).
bool ParseEventSecond(const std::string& time, std::string* second, int64_t* epoch);

}  // namespace quorvel::report
