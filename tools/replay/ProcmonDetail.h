// Process Monitor's "Detail" and "Result" columns: the "Name: value" fields
// of a detail ("Type: REG_DWORD, Length: 4, Data: 1") and the outcome words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::replay {

class ProcmonDetail {
public:
    // A field ends at ", " followed by the next "Name: ", so values such as
    // "Desired Access: Query Value, Enumerate Sub Keys" stay whole; "Data"
    // is always the last field and takes the rest of the text.
    explicit ProcmonDetail(std::string_view detail);

    std::optional<std::string_view> Field(std::string_view name) const;

private:
    std::vector<std::pair<std::string_view, std::string_view>> Fields_;
};

// Information classes by the names Process Monitor prints ("Name",
// "HandleTags", or the platform's full "KeyNameInformation").
bool KeyInformationClassFromName(std::string_view name, uint32_t* infoClass);
bool KeyValueInformationClassFromName(std::string_view name, uint32_t* infoClass);
bool KeySetInformationClassFromName(std::string_view name, uint32_t* infoClass);

// "SUCCESS" -> 0, "NAME NOT FOUND" -> STATUS_OBJECT_NAME_NOT_FOUND, ...; a
// "0xC0000034" number is taken as it is; a word the replay does not know
// becomes STATUS_UNSUCCESSFUL (a failure whose cause the log names in words
// only).
int32_t StatusFromResult(std::string_view result);

}  // namespace quorvel::replay
