// Sysmon events exported as JSON lines: one object per line, other channels
// mixed in.
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <istream>
#include <memory>

#include "tools/replay/Readers.h"
#include "tools/replay/SysmonEvent.h"
#include "tools/replay/Text.h"

namespace quorvel::replay {

namespace {

// Lines are read into one buffer that never grows past this line length (plus
// a read's worth): a longer line is refused before it is held whole.
constexpr size_t kReadBytes = size_t{64} << 10;

std::string_view TypeName(simdjson::dom::element_type type) {
    using simdjson::dom::element_type;
    switch (type) {
        case element_type::ARRAY:
            return "array";
        case element_type::OBJECT:
            return "object";
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE:
            return "number";
        case element_type::STRING:
            return "string";
        case element_type::BOOL:
            return "boolean";
        case element_type::NULL_VALUE:
            return "null";
    }
    return "value";
}

// Whole lines out of a stream, in a buffer of bounded size with simdjson's
// padding behind every line.
class LineReader {
public:
    explicit LineReader(std::istream& in)
        : in_(in), capacity_(kMaxSysmonJsonLineBytes + 1 + kReadBytes) {}

    enum class Got { Line, End, TooLong };

    // The next line without its newline; the bytes behind it may be read
    // (simdjson's padding) until the next call.
    Got Next(std::string_view* line) {
        for (;;) {
            const char* begin = buffer_.get() + start_;
            const size_t held = end_ - start_;
            const char* newline =
                held > scanned_
                    ? static_cast<const char*>(std::memchr(begin + scanned_, '\n', held - scanned_))
                    : nullptr;
            if (newline != nullptr) {
                const size_t length = static_cast<size_t>(newline - begin);
                if (length > kMaxSysmonJsonLineBytes) return Got::TooLong;
                *line = std::string_view(begin, length);
                start_ += length + 1;
                scanned_ = 0;
                return Got::Line;
            }
            scanned_ = held;
            if (held > kMaxSysmonJsonLineBytes) return Got::TooLong;
            if (eof_) {
                if (held == 0) return Got::End;
                *line = std::string_view(begin, held);
                start_ = end_;
                scanned_ = 0;
                return Got::Line;
            }
            Fill();
        }
    }

    bool Bad() const { return in_.bad(); }

private:
    void Fill() {
        if (start_ != 0) {
            std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        // The buffer grows with the longest line so far, up to its bound.
        if (size_ - end_ < kReadBytes && size_ < capacity_) {
            const size_t size = std::min(capacity_, std::max(2 * size_, end_ + kReadBytes));
            std::unique_ptr<char[]> larger(new char[size + simdjson::SIMDJSON_PADDING]);
            if (end_ != 0) std::memcpy(larger.get(), buffer_.get(), end_);
            buffer_ = std::move(larger);
            size_ = size;
        }
        const size_t room = std::min(kReadBytes, size_ - end_);
        in_.read(buffer_.get() + end_, static_cast<std::streamsize>(room));
        const size_t got = static_cast<size_t>(in_.gcount());
        end_ += got;
        if (got == 0 || !in_) eof_ = true;
        // The padding simdjson reads past a line's end: defined bytes.
        std::memset(buffer_.get() + end_, 0, simdjson::SIMDJSON_PADDING);
    }

    std::istream& in_;
    const size_t capacity_;  // the most the buffer may hold, padding aside
    std::unique_ptr<char[]> buffer_;
    size_t size_ = 0;  // what it holds now, padding aside
    size_t start_ = 0;
    size_t end_ = 0;
    size_t scanned_ = 0;  // bytes after start_ known to hold no newline
    bool eof_ = false;
};

// One line at a time through simdjson's parser (the library picks the
// processor's fastest implementation at run time). Every line is checked
// whole, whatever its channel, nesting included; fields are looked up in the
// parsed line only as the steps need them, so a line of another channel or
// of an event without steps costs one or two lookups beyond the parse.
class LineParser {
public:
    LineParser() {
        // The depth limit is the parser's own; the first allocation is small
        // and grows with the longest line, up to the line limit.
        allocated_ = parser_.allocate(kReadBytes, kMaxSysmonJsonDepth) == simdjson::SUCCESS;
    }

    // False with *error (without the origin) when the line is no whole,
    // usable JSON object.
    bool Parse(std::string_view line, std::string* error) {
        simdjson::dom::element root;
        const simdjson::error_code failure =
            allocated_ ? parser_.parse(line.data(), line.size(), false).get(root)
                       : simdjson::MEMALLOC;
        if (failure == simdjson::DEPTH_ERROR) {
            *error = "JSON nested deeper than " + std::to_string(kMaxSysmonJsonDepth) + " levels";
            return false;
        }
        if (failure != simdjson::SUCCESS) {
            const bool number =
                failure == simdjson::NUMBER_ERROR || failure == simdjson::NUMBER_OUT_OF_RANGE;
            *error = std::string(number ? "not a usable JSON object: " : "not a JSON object: ") +
                     simdjson::error_message(failure);
            return false;
        }
        if (root.get(object_) != simdjson::SUCCESS) {
            *error = "a JSON " + std::string(TypeName(root.type())) +
                     " where an event object was expected";
            return false;
        }
        return true;
    }

    // The field of the line parsed last; of a name given twice, the last.
    std::optional<std::string> Field(std::string_view name) const {
        std::optional<std::string> text;
        for (const simdjson::dom::key_value_pair member : object_) {
            if (member.key == name) text = Text(member.value);
        }
        return text;
    }

private:
    // Exporters write numbers as strings or as numbers; the replay reads text.
    static std::optional<std::string> Text(simdjson::dom::element value) {
        using simdjson::dom::element_type;
        switch (value.type()) {
            case element_type::STRING:
                return std::string(value.get_string().value_unsafe());
            case element_type::INT64:
                return std::to_string(value.get_int64().value_unsafe());
            case element_type::UINT64:
                return std::to_string(value.get_uint64().value_unsafe());
            case element_type::DOUBLE: {
                // A fraction or exponent: never a number the replay reads.
                char text[32];
                std::snprintf(text, sizeof(text), "%.17g", value.get_double().value_unsafe());
                return std::string(text);
            }
            case element_type::BOOL:
                return value.get_bool().value_unsafe() ? "true" : "false";
            case element_type::NULL_VALUE:
                return std::nullopt;
            case element_type::ARRAY:
            case element_type::OBJECT:
                return simdjson::minify(value);
        }
        return std::nullopt;
    }

    simdjson::dom::parser parser_{kMaxSysmonJsonLineBytes};
    bool allocated_ = false;
    simdjson::dom::object object_;
};

}  // namespace

bool ReadSysmonJson(const std::string& path, std::istream& in, LogContent* log,
                    std::string* error) {
    log->Counts.RecordName = "JSON lines";
    log->Counts.EventName = "Sysmon events";
    size_t lineNumber = 0;
    size_t objects = 0;
    const auto origin = [&] { return path + ":" + std::to_string(lineNumber); };
    LineReader reader(in);
    LineParser parser;
    std::string problem;
    std::string_view text;
    while (!log->Stop) {
        const LineReader::Got got = reader.Next(&text);
        if (got == LineReader::Got::End) break;
        ++lineNumber;
        if (got == LineReader::Got::TooLong) {
            *error = origin() + ": a line longer than " + std::to_string(kMaxSysmonJsonLineBytes) +
                     " bytes";
            return false;
        }
        std::string_view line = text;
        if (lineNumber == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        line = Trim(line);
        if (line.empty()) continue;
        ++log->Counts.Records;

        if (!parser.Parse(line, &problem)) {
            *error = origin() + ": " + problem;
            return false;
        }
        ++objects;
        const auto lookup = [&parser](std::string_view name) { return parser.Field(name); };
        if (!AppendSysmonSteps(lookup, origin(), log, error)) return false;
    }
    if (reader.Bad()) {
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
