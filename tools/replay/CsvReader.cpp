#include "tools/replay/CsvReader.h"

namespace quorvel::replay {

bool CsvReader::Next(std::vector<std::string>* fields, std::string* error) {
    fields->clear();
    error->clear();
    // Blank lines hold no record.
    while (Position_ < Text_.size() && (Text_[Position_] == '\n' || Text_[Position_] == '\r')) {
        if (Text_[Position_] == '\n') ++Line_;
        ++Position_;
    }
    if (Position_ >= Text_.size()) return false;
    RecordLine_ = Line_;
    std::string field;
    bool quoted = false;
    bool wasQuoted = false;
    while (Position_ < Text_.size()) {
        const char c = Text_[Position_++];
        if (quoted) {
            if (c == '"') {
                if (Position_ < Text_.size() && Text_[Position_] == '"') {
                    field.push_back('"');
                    ++Position_;
                } else {
                    quoted = false;
                }
            } else {
                if (c == '\n') ++Line_;
                field.push_back(c);
            }
            continue;
        }
        if (c == '"' && !wasQuoted && field.empty()) {
            quoted = true;
            wasQuoted = true;
        } else if (c == ',') {
            fields->push_back(std::move(field));
            field.clear();
            wasQuoted = false;
        } else if (c == '\n') {
            ++Line_;
            break;
        } else if (c != '\r') {
            field.push_back(c);
        }
    }
    if (quoted) {
        *error = "quoted field never closes";
        return false;
    }
    fields->push_back(std::move(field));
    return true;
}

}  // namespace quorvel::replay
