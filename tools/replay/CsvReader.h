// Records of a comma-separated file as spreadsheet exports write them: fields
// in double quotes may hold commas, line breaks and doubled quotes. Read as a
// stream: only the record at hand is held, and a record is at most
// kMaxCsvRecordBytes long.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace quorvel::replay {

inline constexpr size_t kMaxCsvRecordBytes = size_t{16} << 20;

class CsvReader {
public:
    explicit CsvReader(std::istream& in) : In_(*in.rdbuf()) {}

    // The next record into *fields. False at the end of the input, and on a
    // quoted field that never closes or a record longer than
    // kMaxCsvRecordBytes (then *error says so).
    bool Next(std::vector<std::string>* fields, std::string* error);

    // The line the last record returned by Next started on (1-based).
    size_t RecordLine() const { return RecordLine_; }

private:
    std::streambuf& In_;
    size_t Line_ = 1;
    size_t RecordLine_ = 0;
};

}  // namespace quorvel::replay
