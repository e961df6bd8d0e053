// Sysmon events exported as JSON lines: one object per line, other channels
// mixed in.
#include <istream>
#include <nlohmann/json.hpp>

#include "tools/replay/Readers.h"
#include "tools/replay/SysmonEvent.h"
#include "tools/replay/Text.h"

namespace quorvel::replay {

namespace {

// Exporters write numbers as strings or as numbers; the replay reads text.
std::optional<std::string> FieldText(const nlohmann::json& object, std::string_view name) {
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

}  // namespace

bool ReadSysmonJson(const std::string& path, std::istream& in, LogContent* log,
                    std::string* error) {
    log->Counts.RecordName = "JSON lines";
    log->Counts.EventName = "Sysmon events";
    size_t lineNumber = 0;
    size_t objects = 0;
    std::string text;
    while (!log->Stop && std::getline(in, text)) {
        ++lineNumber;
        std::string_view line = text;
        if (lineNumber == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        line = Trim(line);
        if (line.empty()) continue;
        ++log->Counts.Records;

        const std::string origin = path + ":" + std::to_string(lineNumber);
        nlohmann::json object;
        try {
            object = nlohmann::json::parse(line);
        } catch (const nlohmann::json::parse_error& e) {
            *error =
                origin + ": not a JSON object (column " + std::to_string(e.byte) + "): " + e.what();
            return false;
        } catch (const nlohmann::json::exception& e) {
            // A number out of range, above all: the line is no usable object.
            *error = origin + ": not a usable JSON object: " + e.what();
            return false;
        }
        if (!object.is_object()) {
            *error = origin + ": a JSON " + std::string(object.type_name()) +
                     " where an event object was expected";
            return false;
        }
        ++objects;
        const auto lookup = [&object](std::string_view name) { return FieldText(object, name); };
        if (!AppendSysmonSteps(lookup, origin, log, error)) return false;
    }
    if (in.bad()) {
        *error = path + ": cannot read the file";
        return false;
    }
    if (objects == 0 && !log->Stop) {
        *error = path + ": no events: an empty log";
        return false;
    }
    return true;
}

}  // namespace quorvel::replay
