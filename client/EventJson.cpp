#include "client/EventJson.h"

#include <string>

#include "client/EventFields.h"
#include "platform/valuetypes.h"

namespace quorvel::client {

namespace {

using Json = nlohmann::ordered_json;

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

unsigned SourceBit(EventSource source) {
    switch (source) {
        case EventSource::Registry:
            return kRegistryField;
        case EventSource::Process:
            return kProcessField;
        case EventSource::Debug:
            return kDebugField;
    }
    return kRegistryField;
}

Json Data(uint32_t type, const DecodedValue& v) {
    switch (v.Kind) {
        case ValueKind::None:
            break;
        case ValueKind::Text:
            return v.Text;
        case ValueKind::Strings:
            return v.Strings;
        case ValueKind::Number:
            // jq reads numbers as doubles, exact only up to 2^53: a 64-bit
            // value is a decimal string, whatever its size, so that its
            // type follows the value type alone.
            if (type == REG_QWORD) return std::to_string(v.Number);
            return v.Number;
        case ValueKind::Hex:
            return v.Hex;
    }
    return nullptr;
}

Json OrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The field's value in this event, or nothing where the event carries none
// (a registry record without data has no data fields).
std::optional<Json> ValueOf(FieldId id, const Event& e) {
    const bool hasData = e.HasValue || e.DataSize != 0;
    switch (id) {
        case FieldId::SchemaVersion:
            return kEventSchemaVersion;
        case FieldId::Source:
            return SourceName(e.Source);
        case FieldId::Time:
            return e.Time;
        case FieldId::Pid:
            return e.ProcessId;
        case FieldId::Operation:
            return e.Operation;
        case FieldId::Class:
            return e.NotifyClass;
        case FieldId::ParentPid:
            return e.ParentId;
        case FieldId::Create:
            return e.Create;
        case FieldId::Path:
            return e.Path;
        case FieldId::DisplayPath:
            return e.DisplayPath;
        case FieldId::Info:
            return e.Info;
        case FieldId::InfoName:
            return e.InfoName;
        case FieldId::DataSize:
            return e.DataSize;
        case FieldId::DataKind:
            if (!hasData) break;
            return ValueKindName(e.Value.Kind);
        case FieldId::Data:
            if (!hasData || e.Value.Kind == ValueKind::None) break;
            return Data(e.Info, e.Value);
        case FieldId::DataHex:
            if (!hasData) break;
            return e.Value.Hex;
        case FieldId::DataProblem:
            if (!hasData || e.Value.Problem.empty()) break;
            return e.Value.Problem;
        case FieldId::Detail:
            return e.Detail;
        case FieldId::Image:
            return OrNull(e.Image);
        case FieldId::ParentImage:
            return OrNull(e.ParentImage);
        case FieldId::DisplayImage:
        case FieldId::DisplayParentImage:
            break;  // not written by this client
        case FieldId::ProcessKey:
            return e.ProcessKey;
        case FieldId::ParentProcessKey:
            return OrNull(e.ParentKey);
        case FieldId::Flags:
            return e.Flags;
        case FieldId::Line:
            return e.Line;
    }
    return std::nullopt;
}

}  // namespace

Json EventJson(const Event& e) {
    Json j;
    const unsigned source = SourceBit(e.Source);
    for (const EventField& field : kEventFields) {
        if ((field.Sources & source) == 0) continue;
        if (std::optional<Json> value = ValueOf(field.Id, e)) {
            j[std::string(field.Json)] = std::move(*value);
        }
    }
    return j;
}

}  // namespace quorvel::client
