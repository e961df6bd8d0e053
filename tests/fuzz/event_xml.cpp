// The EVTX replay's event XML reader and the decoder of the fields the
// reader process sends, over arbitrary bytes: each answers, and what the
// reader reads crosses the pipe whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/replay/EventXml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<quorvel::replay::EventField> fields;
    const bool event = quorvel::replay::ReadEventXml(bytes, &fields);
    std::string message;
    quorvel::replay::EncodeEventFields(event, fields, &message);
    bool ok = false;
    std::vector<quorvel::replay::EventField> back;
    if (!quorvel::replay::DecodeEventFields(message, &ok, &back) || ok != event ||
        back.size() != (event ? fields.size() : 0)) {
        __builtin_trap();
    }
    quorvel::replay::DecodeEventFields(bytes, &ok, &back);
    return 0;
}
