#include "tools/replay/ProcmonDetail.h"

#include <array>

#include "base/CaseFold.h"
#include "platform/status.h"
#include "tools/replay/Text.h"

namespace quorvel::replay {

namespace {

// Whether text starts with "Name: ", a name being letters, digits and blanks.
bool StartsWithFieldName(std::string_view text) {
    const size_t colon = text.find(": ");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : text.substr(0, colon)) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
        if (!ok) return false;
    }
    return true;
}

struct ClassName {
    std::string_view Short;  // as in "Query: Name"
    uint32_t Class;
};

// Numbers of the platform's KEY_INFORMATION_CLASS, KEY_VALUE_INFORMATION_CLASS
// and KEY_SET_INFORMATION_CLASS.
constexpr std::array<ClassName, 10> kKeyClasses = {{
    {"Basic", 0},
    {"Node", 1},
    {"Full", 2},
    {"Name", 3},
    {"Cached", 4},
    {"Flags", 5},
    {"Virtualization", 6},
    {"HandleTags", 7},
    {"Trust", 8},
    {"Layer", 9},
}};

constexpr std::array<ClassName, 6> kValueClasses = {{
    {"Basic", 0},
    {"Full", 1},
    {"Partial", 2},
    {"FullAlign64", 3},
    {"PartialAlign64", 4},
    {"Layer", 5},
}};

// The set classes' full names do not share one pattern; both spellings listed.
constexpr std::array<std::pair<std::string_view, uint32_t>, 14> kSetClasses = {{
    {"WriteTime", 0},
    {"KeyWriteTimeInformation", 0},
    {"Wow64Flags", 1},
    {"KeyWow64FlagsInformation", 1},
    {"ControlFlags", 2},
    {"KeyControlFlagsInformation", 2},
    {"SetVirtualization", 3},
    {"KeySetVirtualizationInformation", 3},
    {"SetDebug", 4},
    {"KeySetDebugInformation", 4},
    {"SetHandleTags", 5},
    {"KeySetHandleTagsInformation", 5},
    {"SetLayer", 6},
    {"KeySetLayerInformation", 6},
}};

template <size_t N>
bool ClassFromName(const std::array<ClassName, N>& table, std::string_view prefix,
                   std::string_view name, uint32_t* infoClass) {
    name = Trim(name);
    // "KeyNameInformation" / "KeyValuePartialInformation" -> "Name" / "Partial".
    if (base::StartsWithIgnoreAsciiCase(name, prefix) &&
        base::EndsWithIgnoreAsciiCase(name, "Information") && name.size() > prefix.size() + 11) {
        name = name.substr(prefix.size(), name.size() - prefix.size() - 11);
    }
    for (const ClassName& entry : table) {
        if (base::EqualsIgnoreAsciiCase(entry.Short, name)) {
            *infoClass = entry.Class;
            return true;
        }
    }
    return false;
}

struct ResultName {
    std::string_view Words;
    NTSTATUS Status;
};

constexpr std::array<ResultName, 14> kResults = {{
    {"SUCCESS", STATUS_SUCCESS},
    {"REPARSE", 0x00000104},
    {"BUFFER OVERFLOW", STATUS_BUFFER_OVERFLOW},
    {"NO MORE ENTRIES", STATUS_NO_MORE_ENTRIES},
    {"NAME NOT FOUND", STATUS_OBJECT_NAME_NOT_FOUND},
    {"PATH NOT FOUND", STATUS_OBJECT_PATH_NOT_FOUND},
    {"NAME COLLISION", STATUS_OBJECT_NAME_COLLISION},
    {"NAME INVALID", STATUS_OBJECT_NAME_INVALID},
    {"ACCESS DENIED", STATUS_ACCESS_DENIED},
    {"BUFFER TOO SMALL", STATUS_BUFFER_TOO_SMALL},
    {"INVALID PARAMETER", STATUS_INVALID_PARAMETER},
    {"KEY DELETED", STATUS_KEY_DELETED},
    {"CANNOT DELETE", STATUS_CANNOT_DELETE},
    {"INVALID HANDLE", STATUS_INVALID_HANDLE},
}};

}  // namespace

ProcmonDetail::ProcmonDetail(std::string_view detail) {
    // Not trimmed at the end: "Data: " with nothing after it is empty data.
    std::string_view rest = detail;
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    while (!rest.empty()) {
        const size_t colon = rest.find(": ");
        if (colon == std::string_view::npos) break;
        const std::string_view name = rest.substr(0, colon);
        rest.remove_prefix(colon + 2);
        if (name == "Data") {
            Fields_.emplace_back(name, rest);
            break;
        }
        size_t end = 0;
        for (;;) {
            end = rest.find(", ", end);
            if (end == std::string_view::npos || StartsWithFieldName(rest.substr(end + 2))) break;
            end += 2;
        }
        Fields_.emplace_back(name, rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    }
}

std::optional<std::string_view> ProcmonDetail::Field(std::string_view name) const {
    for (const auto& [fieldName, value] : Fields_) {
        if (fieldName == name) return value;
    }
    return std::nullopt;
}

bool KeyInformationClassFromName(std::string_view name, uint32_t* infoClass) {
    return ClassFromName(kKeyClasses, "Key", name, infoClass);
}

bool KeyValueInformationClassFromName(std::string_view name, uint32_t* infoClass) {
    return ClassFromName(kValueClasses, "KeyValue", name, infoClass);
}

bool KeySetInformationClassFromName(std::string_view name, uint32_t* infoClass) {
    name = Trim(name);
    for (const auto& [spelling, value] : kSetClasses) {
        if (base::EqualsIgnoreAsciiCase(spelling, name)) {
            *infoClass = value;
            return true;
        }
    }
    return false;
}

int32_t StatusFromResult(std::string_view result) {
    result = Trim(result);
    for (const ResultName& entry : kResults) {
        if (base::EqualsIgnoreAsciiCase(entry.Words, result)) return entry.Status;
    }
    uint64_t number = 0;
    if (base::StartsWithIgnoreAsciiCase(result, "0x") && ParseHex(result.substr(2), &number) &&
        number <= 0xFFFFFFFFULL) {
        return static_cast<int32_t>(static_cast<uint32_t>(number));
    }
    return STATUS_UNSUCCESSFUL;
}

}  // namespace quorvel::replay
