// An event in the Elastic Common Schema (--format ecs): one JSON document
// per line, nested objects, made from the event's JSON object by field name
// so that fields the output gains (image, process_key, flags,
// display_path) flow in. The ECS table of docs/quorvel.md lists every field written;
// docs/ecs-fields.json holds the reference's types for them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::client {

inline constexpr const char* kEcsVersion = "8.11.0";

struct EcsHost {
    std::string Name;  // empty when the events come from no machine of ours
};

// sequence: the event's number in this output, from 1.
nlohmann::ordered_json EcsJson(const nlohmann::ordered_json& event, uint64_t sequence,
                               const EcsHost& host);

// ISO 8601 with an offset ("2026-03-01T13:00:09.200+01:00") or Z, as UTC
// with Z and the same fraction digits; a time without an offset (the
// client did not know it yet) is taken as UTC, and *offsetKnown says so.
// Nothing for text that is no calendar moment (a record's time fields out
// of range).
std::optional<std::string> UtcTimestamp(std::string_view time, bool* offsetKnown = nullptr);

// The ECS event.type of a registry operation by its class name.
const char* EcsRegistryEventType(std::string_view operation);

std::string Base64(std::string_view bytes);

}  // namespace quorvel::client
