#include "tools/workload/ScenarioFields.h"

namespace quorvel::workload {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
}  // namespace

bool SplitFields(std::string_view line, std::vector<std::string>* fields, std::string* error) {
    fields->clear();
    size_t i = 0;
    while (i < line.size()) {
        if (IsBlank(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#') break;
        std::string field;
        if (line[i] == '"') {
            ++i;
            for (;;) {
                if (i >= line.size()) {
                    *error = "unterminated quote";
                    return false;
                }
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        field.push_back('"');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field.push_back(line[i++]);
            }
            if (i < line.size() && !IsBlank(line[i])) {
                *error = "text right after a closing quote";
                return false;
            }
        } else {
            while (i < line.size() && !IsBlank(line[i])) {
                if (line[i] == '"') {
                    *error = "a quote inside a field (quote the whole field)";
                    return false;
                }
                field.push_back(line[i++]);
            }
        }
        fields->push_back(std::move(field));
    }
    return true;
}

}  // namespace quorvel::workload
