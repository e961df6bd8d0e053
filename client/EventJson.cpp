#include "client/EventJson.h"

#include <string>

#include "platform/valuetypes.h"

namespace quorvel::client {

namespace {

const char* SourceName(EventSource source) {
    switch (source) {
        case EventSource::Registry:
            return "registry";
        case EventSource::Process:
            return "process";
        case EventSource::Debug:
            return "debug";
    }
    return "registry";
}

void AddValue(nlohmann::ordered_json& j, uint32_t type, const DecodedValue& v) {
    j["data_kind"] = ValueKindName(v.Kind);
    switch (v.Kind) {
        case ValueKind::None:
            break;
        case ValueKind::Text:
            j["data"] = v.Text;
            break;
        case ValueKind::Strings:
            j["data"] = v.Strings;
            break;
        case ValueKind::Number:
            // jq reads numbers as doubles, exact only up to 2^53: a 64-bit
            // value is a decimal string, whatever its size, so that its
            // type follows the value type alone.
            if (type == REG_QWORD) {
                j["data"] = std::to_string(v.Number);
            } else {
                j["data"] = v.Number;
            }
            break;
        case ValueKind::Hex:
            j["data"] = v.Hex;
            break;
    }
    j["data_hex"] = v.Hex;
    if (!v.Problem.empty()) j["data_problem"] = v.Problem;
}

nlohmann::ordered_json OrNull(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json EventJson(const Event& e) {
    nlohmann::ordered_json j;
    j["schema_version"] = kEventSchemaVersion;
    j["source"] = SourceName(e.Source);
    j["time"] = e.Time;
    switch (e.Source) {
        case EventSource::Registry:
            j["pid"] = e.ProcessId;
            j["operation"] = e.Operation;
            j["class"] = e.NotifyClass;
            j["path"] = e.Path;
            j["display_path"] = e.DisplayPath;
            j["info"] = e.Info;
            j["info_name"] = e.InfoName;
            j["data_size"] = e.DataSize;
            if (e.HasValue || e.DataSize != 0) AddValue(j, e.Info, e.Value);
            j["detail"] = e.Detail;
            j["image"] = OrNull(e.Image);
            j["process_key"] = e.ProcessKey;
            j["flags"] = e.Flags;
            break;
        case EventSource::Process:
            j["pid"] = e.ProcessId;
            j["operation"] = e.Operation;
            j["parent_pid"] = e.ParentId;
            j["create"] = e.Create;
            j["path"] = e.Path;
            j["display_path"] = e.DisplayPath;
            j["detail"] = e.Detail;
            j["image"] = OrNull(e.Image);
            j["parent_image"] = OrNull(e.ParentImage);
            j["process_key"] = e.ProcessKey;
            j["parent_process_key"] = OrNull(e.ParentKey);
            j["flags"] = e.Flags;
            break;
        case EventSource::Debug:
            j["operation"] = e.Operation;
            j["line"] = e.Line;
            break;
    }
    return j;
}

}  // namespace quorvel::client
