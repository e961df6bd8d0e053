// Sysmon events exported as JSON lines: one object per line, other channels
// mixed in.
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

bool ReadSysmonJson(const std::string& path, std::string_view text, LogContent* log,
                    std::string* error) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    size_t lineNumber = 0;
    size_t objects = 0;
    while (!text.empty()) {
        ++lineNumber;
        const size_t end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) continue;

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
    if (objects == 0) {
        *error = path + ": no events: an empty log";
        return false;
    }
    return true;
}

}  // namespace quorvel::replay
