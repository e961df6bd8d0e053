// The fields of one event's XML as libevtx renders it, and their compact
// form on the pipe from the bounded reader process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::replay {

struct EventField {
    std::string Name;
    std::string Value;
};

// Channel and EventID of <System>, and every <Data Name="..."> of
// <EventData>, each with its text; the document must be one well-formed
// <Event> element. False when it is not.
bool ReadEventXml(std::string_view xml, std::vector<EventField>* fields);

// One record's fields as the reader process sends them: the fields, or
// "not an event" (ok false).
void EncodeEventFields(bool ok, const std::vector<EventField>& fields, std::string* out);
// False when the bytes are not such a message; *ok false for "not an event".
bool DecodeEventFields(std::string_view bytes, bool* ok, std::vector<EventField>* fields);

}  // namespace quorvel::replay
