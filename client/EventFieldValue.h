// The value one field of the table (EventFields.h) has in an event, typed:
// what the JSON writer makes its members of and what the store binds to its
// columns, so that both read the event the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/Event.h"
#include "client/EventFields.h"

namespace quorvel::client {

struct FieldValue {
    enum class Kind {
        Absent,    // the event carries no such field (no data, another source's field)
        Null,      // carried, not known
        Integer,   // Integer
        Text,      // Text (a view into the event, or into Scratch)
        TextList,  // *List
    };
    Kind Type = Kind::Absent;
    int64_t Integer = 0;
    std::string_view Text;
    const std::vector<std::string>* List = nullptr;
};

// The source's name in the JSON lines: "registry", "process", "debug".
std::string_view SourceName(EventSource source);
// The bit of the table's Sources that the source's events carry.
unsigned SourceBit(EventSource source);

// The field's value in the event. A value made for the occasion (the time,
// a 64-bit number's digits) is kept in *scratch, which must outlive the
// value's use.
FieldValue ValueOfField(FieldId id, const Event& event, std::string* scratch);

}  // namespace quorvel::client
