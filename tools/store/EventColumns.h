// The events table's columns and the JSON field each holds, in the table's
// order (schema.sql): what the writer binds and the reader reads back.
#pragma once

#include <array>
#include <string_view>

namespace quorvel::store {

// PRAGMA user_version of schema.sql: the layout this quorvel writes and
// reads.
inline constexpr int kLayoutVersion = 1;

struct EventColumn {
    const char* Name;
    const char* Field;
};

// `line` (debug events) goes to debug_lines; any other field without a
// column goes to `extra`.
inline constexpr std::array<EventColumn, 25> kEventColumns{{
    {"schema_version", "schema_version"},
    {"source", "source"},
    {"time", "time"},
    {"pid", "pid"},
    {"operation", "operation"},
    {"class", "class"},
    {"parent_pid", "parent_pid"},
    {"create_flag", "create"},
    {"path", "path"},
    {"display_path", "display_path"},
    {"info", "info"},
    {"info_name", "info_name"},
    {"data_size", "data_size"},
    {"data_kind", "data_kind"},
    {"data", "data"},
    {"data_hex", "data_hex"},
    {"data_problem", "data_problem"},
    {"detail", "detail"},
    {"image", "image"},
    {"parent_image", "parent_image"},
    {"display_image", "display_image"},
    {"display_parent_image", "display_parent_image"},
    {"process_key", "process_key"},
    {"parent_process_key", "parent_process_key"},
    {"flags", "flags"},
}};

}  // namespace quorvel::store
