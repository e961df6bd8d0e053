#include "client/EventJson.h"

#include <string>

#include "client/EventFieldValue.h"
#include "client/EventFields.h"

namespace quorvel::client {

nlohmann::ordered_json EventJson(const Event& e) {
    using Json = nlohmann::ordered_json;
    Json j;
    const unsigned source = SourceBit(e.Source);
    std::string scratch;
    for (const EventField& field : kEventFields) {
        if ((field.Sources & source) == 0) continue;
        const FieldValue value = ValueOfField(field.Id, e, &scratch);
        if (value.Type == FieldValue::Kind::Absent) continue;
        Json& member = j[std::string(field.Json)];
        switch (value.Type) {
            case FieldValue::Kind::Absent:
            case FieldValue::Kind::Null:
                break;  // null
            case FieldValue::Kind::Integer:
                member = value.Integer;
                break;
            case FieldValue::Kind::Text:
                member = std::string(value.Text);
                break;
            case FieldValue::Kind::TextList:
                member = *value.List;
                break;
        }
    }
    return j;
}

}  // namespace quorvel::client
