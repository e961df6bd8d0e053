#include "tools/replay/CsvReader.h"

namespace quorvel::replay {

bool CsvReader::Next(std::vector<std::string>* fields, std::string* error) {
    using Traits = std::streambuf::traits_type;
    fields->clear();
    error->clear();
    // Blank lines hold no record.
    for (int c = In_.sgetc(); c == '\n' || c == '\r'; c = In_.snextc()) {
        if (c == '\n') ++Line_;
    }
    if (Traits::eq_int_type(In_.sgetc(), Traits::eof())) return false;
    RecordLine_ = Line_;
    std::string field;
    size_t bytes = 0;
    bool quoted = false;
    bool wasQuoted = false;
    for (int next = In_.sbumpc(); !Traits::eq_int_type(next, Traits::eof()); next = In_.sbumpc()) {
        if (++bytes > kMaxCsvRecordBytes) {
            *error = "a record longer than " + std::to_string(kMaxCsvRecordBytes >> 20) +
                     " MiB, the longest the reader takes";
            return false;
        }
        const char c = Traits::to_char_type(next);
        if (quoted) {
            if (c == '"') {
                if (In_.sgetc() == '"') {
                    field.push_back('"');
                    In_.sbumpc();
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
