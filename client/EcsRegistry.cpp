#include "client/EcsRegistry.h"

#include <algorithm>

#include "base/Hives.h"
#include "base/Utf.h"
#include "client/DisplayPath.h"

namespace quorvel::client {

namespace {

bool IsValueOperation(std::string_view operation) {
    for (std::string_view name : {"SetValueKey", "DeleteValueKey", "QueryValueKey"}) {
        if (operation == std::string("RegNtPre") + std::string(name) ||
            operation == std::string("RegNtPost") + std::string(name)) {
            return true;
        }
    }
    return false;
}

bool HasFlag(const nlohmann::ordered_json& event, std::string_view flag) {
    const auto flags = event.find("flags");
    if (flags == event.end() || !flags->is_array()) return false;
    return std::any_of(flags->begin(), flags->end(),
                       [&](const auto& f) { return f.is_string() && f == flag; });
}

std::string StringField(const nlohmann::ordered_json& event, const char* name) {
    const auto it = event.find(name);
    return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

EcsRegistryPath RegistryPathOf(const nlohmann::ordered_json& event) {
    std::string path = StringField(event, "display_path");
    if (path.empty())
        path = DisplayRegistryPath(base::Utf8ToUtf16Lossy(StringField(event, "path")));
    EcsRegistryPath r;
    std::string keyPath = path;
    if (IsValueOperation(StringField(event, "operation"))) {
        r.HasValue = true;
        if (HasFlag(event, "default_value")) {
            r.Value = kEcsDefaultValueName;
            path += "\\" + r.Value;
        } else if (const size_t slash = path.rfind('\\'); slash != std::string::npos) {
            // A value name may hold backslashes of its own; the record does
            // not tell, so the last one is taken.
            r.Value = path.substr(slash + 1);
            keyPath = path.substr(0, slash);
        }
    }
    r.Path = path;
    size_t nameLength = 0;
    if (const base::Hive* hive = base::HiveOf(std::string_view(keyPath), &nameLength)) {
        r.Hive = hive->Short;
        r.Key = nameLength < keyPath.size() ? keyPath.substr(nameLength + 1) : std::string();
    }
    return r;
}

}  // namespace quorvel::client
