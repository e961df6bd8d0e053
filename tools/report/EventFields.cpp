#include "tools/report/EventFields.h"

#include "base/CivilTime.h"
#include "client/EventJson.h"

namespace quorvel::report {

namespace {

std::string StringField(const nlohmann::ordered_json& j, const char* name) {
    const auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Digits(const std::string& text, size_t at, size_t count, int64_t* value) {
    if (at + count > text.size()) return false;
    int64_t v = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

// Seconds east of UTC that the text after the seconds names: nothing or a
// fraction then nothing (local), "Z", or "+HH:MM"/"-HH:MM".
bool OffsetOf(const std::string& time, int64_t* offset) {
    size_t at = 19;
    if (at < time.size() && time[at] == '.') {
        ++at;
        while (at < time.size() && time[at] >= '0' && time[at] <= '9') ++at;
    }
    *offset = 0;
    if (at == time.size() || (time[at] == 'Z' && at + 1 == time.size())) return true;
    int64_t hours = 0, minutes = 0;
    if ((time[at] != '+' && time[at] != '-') || at + 6 != time.size() || time[at + 3] != ':' ||
        !Digits(time, at + 1, 2, &hours) || !Digits(time, at + 4, 2, &minutes)) {
        return false;
    }
    *offset = (hours * 3600 + minutes * 60) * (time[at] == '-' ? -1 : 1);
    return true;
}

}  // namespace

bool ParseEventSecond(const std::string& time, std::string* second, int64_t* epoch) {
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, sec = 0, offset = 0;
    if (time.size() < 19 || time[4] != '-' || time[7] != '-' || time[10] != 'T' ||
        time[13] != ':' || time[16] != ':' || !Digits(time, 0, 4, &year) ||
        !Digits(time, 5, 2, &month) || !Digits(time, 8, 2, &day) || !Digits(time, 11, 2, &hour) ||
        !Digits(time, 14, 2, &minute) || !Digits(time, 17, 2, &sec) || month < 1 || month > 12 ||
        day < 1 || day > base::DaysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
        minute > 59 || sec > 59 || !OffsetOf(time, &offset)) {
        return false;
    }
    *second = time.substr(0, 19);
    const int64_t days =
        base::DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    *epoch = days * base::kSecondsPerDay + hour * 3600 + minute * 60 + sec - offset;
    return true;
}

EventFields FieldsOf(const client::Event& event) {
    return FieldsOfJson(client::EventJson(event), event);
}

EventFields FieldsOfJson(const nlohmann::ordered_json& j, const client::Event& event) {
    EventFields f;
    f.Time = StringField(j, "time");
    if (f.Time.empty()) f.Time = event.Time;
    int64_t epoch = 0;
    if (ParseEventSecond(f.Time, &f.Second, &epoch)) f.Epoch = epoch;
    f.Path = StringField(j, "display_path");
    if (f.Path.empty()) f.Path = event.Path;
    f.Image = StringField(j, "display_image");
    if (f.Image.empty()) f.Image = StringField(j, "image");
    if (f.Image.empty() && event.Source == client::EventSource::Process) f.Image = event.Path;
    f.ParentImage = StringField(j, "display_parent_image");
    if (f.ParentImage.empty()) f.ParentImage = StringField(j, "parent_image");
    f.ProcessKey = StringField(j, "process_key");
    if (const auto flags = j.find("flags"); flags != j.end() && flags->is_array()) {
        for (const auto& flag : *flags) {
            if (flag.is_string()) f.Flags.push_back(flag.get<std::string>());
        }
    }
    return f;
}

}  // namespace quorvel::report
