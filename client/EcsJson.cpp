#include "client/EcsJson.h"

#include <charconv>
#include <cstdio>

#include "base/CivilTime.h"
#include "client/EcsRegistry.h"

namespace quorvel::client {

namespace {

using Json = nlohmann::ordered_json;

// Reads exactly `digits` decimal digits at *at.
bool ReadNumber(std::string_view text, size_t* at, size_t digits, int64_t* value) {
    if (*at + digits > text.size()) return false;
    int64_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        const char c = text[*at + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *at += digits;
    *value = v;
    return true;
}

bool Expect(std::string_view text, size_t* at, char c) {
    if (*at >= text.size() || text[*at] != c) return false;
    ++*at;
    return true;
}

const Json* Find(const Json& event, const char* name) {
    const auto it = event.find(name);
    return it == event.end() || it->is_null() ? nullptr : &*it;
}

std::string Text(const Json& event, const char* name) {
    const Json* value = Find(event, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The first of these fields that holds a non-empty string.
std::string FirstText(const Json& event, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (std::string text = Text(event, name); !text.empty()) return text;
    }
    return {};
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string HexBytes(std::string_view hex) {
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned value = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

void AddProcess(Json& ecs, const Json& event, bool processEvent) {
    Json process;
    if (const Json* pid = Find(event, "pid")) process["pid"] = *pid;
    // A process event's path is its image.
    const std::string image = processEvent ? FirstText(event, {"display_image", "image", "path"})
                                           : FirstText(event, {"display_image", "image"});
    if (!image.empty()) {
        process["name"] = BaseName(image);
        process["executable"] = image;
    }
    if (std::string key = Text(event, "process_key"); !key.empty()) process["entity_id"] = key;
    Json parent;
    if (const Json* ppid = Find(event, "parent_pid")) parent["pid"] = *ppid;
    if (std::string parentImage = FirstText(event, {"display_parent_image", "parent_image"});
        !parentImage.empty()) {
        parent["name"] = BaseName(parentImage);
        parent["executable"] = parentImage;
    }
    if (!parent.empty()) process["parent"] = parent;
    if (!process.empty()) ecs["process"] = process;
}

void AddRegistry(Json& ecs, const Json& event) {
    const EcsRegistryPath path = RegistryPathOf(event);
    Json registry;
    registry["path"] = path.Path;
    if (!path.Hive.empty()) registry["hive"] = path.Hive;
    // The hive's root has no key below it.
    if (!path.Key.empty()) registry["key"] = path.Key;
    if (path.HasValue) registry["value"] = path.Value;
    Json data;
    if (Text(event, "operation") == "RegNtPreSetValueKey") {
        if (std::string type = Text(event, "info_name"); !type.empty()) data["type"] = type;
    }
    const std::string kind = Text(event, "data_kind");
    const Json* value = Find(event, "data");
    if (value && (kind == "text" || kind == "strings" || kind == "number")) {
        if (value->is_array()) {
            data["strings"] = *value;
        } else if (value->is_string()) {
            data["strings"] = Json::array({*value});
        } else {
            data["strings"] = Json::array({value->dump()});
        }
    }
    if (std::string hex = Text(event, "data_hex"); !hex.empty()) {
        data["bytes"] = Base64(HexBytes(hex));
    }
    if (!data.empty()) registry["data"] = data;
    ecs["registry"] = registry;
}

}  // namespace

std::optional<std::string> UtcTimestamp(std::string_view time, bool* offsetKnown) {
    size_t at = 0;
    int64_t year, month, day, hour, minute, second;
    if (!ReadNumber(time, &at, 4, &year) || !Expect(time, &at, '-') ||
        !ReadNumber(time, &at, 2, &month) || !Expect(time, &at, '-') ||
        !ReadNumber(time, &at, 2, &day) || !Expect(time, &at, 'T') ||
        !ReadNumber(time, &at, 2, &hour) || !Expect(time, &at, ':') ||
        !ReadNumber(time, &at, 2, &minute) || !Expect(time, &at, ':') ||
        !ReadNumber(time, &at, 2, &second)) {
        return std::nullopt;
    }
    std::string_view fraction;
    if (at < time.size() && time[at] == '.') {
        const size_t begin = ++at;
        while (at < time.size() && time[at] >= '0' && time[at] <= '9') ++at;
        if (at == begin) return std::nullopt;
        fraction = time.substr(begin, at - begin);
    }
    int64_t offsetMinutes = 0;
    const bool named = at < time.size() && (time[at] == 'Z' || time[at] == '+' || time[at] == '-');
    if (at < time.size() && time[at] == 'Z') {
        ++at;
    } else if (at < time.size() && (time[at] == '+' || time[at] == '-')) {
        const int64_t sign = time[at++] == '-' ? -1 : 1;
        int64_t oh, om;
        if (!ReadNumber(time, &at, 2, &oh) || !Expect(time, &at, ':') ||
            !ReadNumber(time, &at, 2, &om) || oh > 23 || om > 59) {
            return std::nullopt;
        }
        offsetMinutes = sign * (oh * 60 + om);
    }
    if (at != time.size()) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 ||
        day > base::DaysInMonth(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    const int64_t seconds =
        base::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
            base::kSecondsPerDay +
        hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    const int64_t days = base::FloorDiv(seconds, base::kSecondsPerDay);
    const int64_t inDay = seconds - days * base::kSecondsPerDay;
    const base::CivilDate date = base::CivilFromDays(days);
    if (date.Year < 0 || date.Year > 9999) return std::nullopt;
    char text[80];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                  static_cast<long long>(date.Year), date.Month, date.Day,
                  static_cast<long long>(inDay / 3600), static_cast<long long>(inDay / 60 % 60),
                  static_cast<long long>(inDay % 60));
    std::string out = text;
    if (!fraction.empty()) out += "." + std::string(fraction);
    if (offsetKnown) *offsetKnown = named;
    return out + "Z";
}

const char* EcsRegistryEventType(std::string_view operation) {
    const auto has = [&](std::string_view part) {
        return operation.find(part) != std::string_view::npos;
    };
    if (has("Delete")) return "deletion";
    if (has("Create")) return "creation";
    for (std::string_view part : {"Set", "Rename", "Replace", "Restore", "Load", "Flush"}) {
        if (has(part)) return "change";
    }
    // Open, query, enumerate, close.
    return "access";
}

std::string Base64(std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t word = 0;
        for (size_t k = 0; k < 3; ++k) {
            word = word << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (size_t k = 0; k < 4; ++k) {
            out.push_back(k <= n ? kDigits[(word >> (18 - 6 * k)) & 63] : '=');
        }
    }
    return out;
}

nlohmann::ordered_json EcsJson(const nlohmann::ordered_json& event, uint64_t sequence,
                               const EcsHost& host) {
    const std::string source = Text(event, "source");
    const std::string operation = Text(event, "operation");
    const std::string time = Text(event, "time");
    Json ecs;
    bool offsetKnown = false;
    const std::optional<std::string> timestamp = UtcTimestamp(time, &offsetKnown);
    if (timestamp) ecs["@timestamp"] = *timestamp;
    ecs["ecs"] = {{"version", kEcsVersion}};

    Json e;
    e["kind"] = "event";
    if (source == "registry") {
        e["category"] = Json::array({"registry"});
        e["type"] = Json::array({EcsRegistryEventType(operation)});
        e["provider"] = "QuorvelRegistryMonitor";
    } else if (source == "process") {
        e["category"] = Json::array({"process"});
        e["type"] = Json::array({operation == "ProcessExit" ? "end" : "start"});
        e["provider"] = "QuorvelProcessMonitor";
    } else {
        e["category"] = Json::array({"driver"});
        e["type"] = Json::array({"info"});
    }
    e["action"] = operation;
    if (const Json* cls = Find(event, "class")) e["code"] = cls->dump();
    e["module"] = "quorvel";
    e["dataset"] = "quorvel." + (source.empty() ? std::string("registry") : source);
    e["sequence"] = sequence;
    ecs["event"] = e;

    Json h;
    if (!host.Name.empty()) {
        h["name"] = host.Name;
        h["hostname"] = host.Name;
    }
    h["architecture"] = "x86";
    h["os"] = {{"type", "windows"}, {"family", "windows"}};
    ecs["host"] = h;

    if (source == "registry" || source == "process") AddProcess(ecs, event, source == "process");
    if (source == "registry") AddRegistry(ecs, event);

    const std::string message = source == "debug" ? Text(event, "line") : Text(event, "detail");
    if (!message.empty()) ecs["message"] = message;
    Json tags = Json::array();
    if (const Json* flags = Find(event, "flags"); flags && flags->is_array()) {
        for (const Json& flag : *flags) tags.push_back(flag);
    }
    // A time that is no calendar moment leaves @timestamp out; a local time
    // whose offset the client did not know yet is read as UTC. The tags say
    // so.
    if (!timestamp) tags.push_back("time_unparsed");
    if (timestamp && !offsetKnown) tags.push_back("time_offset_unknown");
    if (!tags.empty()) ecs["tags"] = tags;
    return ecs;
}

}  // namespace quorvel::client
