// Records of a comma-separated file as spreadsheet exports write them: fields
// in double quotes may hold commas, line breaks and doubled quotes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::replay {

class CsvReader {
public:
    explicit CsvReader(std::string_view text) : Text_(text) {}

    // The next record into *fields. False at the end of the text, and on a
    // quoted field that never closes (then *error says so).
    bool Next(std::vector<std::string>* fields, std::string* error);

    // The line the last record returned by Next started on (1-based).
    size_t RecordLine() const { return RecordLine_; }

private:
    std::string_view Text_;
    size_t Position_ = 0;
    size_t Line_ = 1;
    size_t RecordLine_ = 0;
};

}  // namespace quorvel::replay
