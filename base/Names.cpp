#include "base/Names.h"

#include <array>
#include <charconv>

#include "base/CaseFold.h"
#include "base/ValueTypes.h"

namespace quorvel::base {

namespace {

struct ClassName {
    std::string_view Name;
    std::string_view Alias;
};

// REG_NOTIFY_CLASS as the platform numbers it.
constexpr std::array<ClassName, 51> kClassNames{{
    {"RegNtPreDeleteKey", "DeleteKey"},
    {"RegNtPreSetValueKey", "SetValue"},
    {"RegNtPreDeleteValueKey", "DeleteValue"},
    {"RegNtPreSetInformationKey", "SetInformationKey"},
    {"RegNtPreRenameKey", "RenameKey"},
    {"RegNtPreEnumerateKey", "EnumerateKey"},
    {"RegNtPreEnumerateValueKey", "EnumerateValue"},
    {"RegNtPreQueryKey", "QueryKey"},
    {"RegNtPreQueryValueKey", "QueryValue"},
    {"RegNtPreQueryMultipleValueKey", "QueryMultipleValues"},
    {"RegNtPreCreateKey", ""},
    {"RegNtPostCreateKey", "CreateKey"},
    {"RegNtPreOpenKey", ""},
    {"RegNtPostOpenKey", "OpenKey"},
    {"RegNtPreKeyHandleClose", "CloseKey"},
    {"RegNtPostDeleteKey", ""},
    {"RegNtPostSetValueKey", ""},
    {"RegNtPostDeleteValueKey", ""},
    {"RegNtPostSetInformationKey", ""},
    {"RegNtPostRenameKey", ""},
    {"RegNtPostEnumerateKey", ""},
    {"RegNtPostEnumerateValueKey", ""},
    {"RegNtPostQueryKey", ""},
    {"RegNtPostQueryValueKey", ""},
    {"RegNtPostQueryMultipleValueKey", ""},
    {"RegNtPostKeyHandleClose", ""},
    {"RegNtPreCreateKeyEx", ""},
    {"RegNtPostCreateKeyEx", ""},
    {"RegNtPreOpenKeyEx", ""},
    {"RegNtPostOpenKeyEx", ""},
    {"RegNtPreFlushKey", ""},
    {"RegNtPostFlushKey", ""},
    {"RegNtPreLoadKey", ""},
    {"RegNtPostLoadKey", ""},
    {"RegNtPreUnLoadKey", ""},
    {"RegNtPostUnLoadKey", ""},
    {"RegNtPreQueryKeySecurity", ""},
    {"RegNtPostQueryKeySecurity", ""},
    {"RegNtPreSetKeySecurity", ""},
    {"RegNtPostSetKeySecurity", ""},
    {"RegNtCallbackObjectContextCleanup", ""},
    {"RegNtPreRestoreKey", ""},
    {"RegNtPostRestoreKey", ""},
    {"RegNtPreSaveKey", ""},
    {"RegNtPostSaveKey", ""},
    {"RegNtPreReplaceKey", ""},
    {"RegNtPostReplaceKey", ""},
    {"RegNtPreQueryKeyName", ""},
    {"RegNtPostQueryKeyName", ""},
    {"RegNtPreSaveMergedKey", ""},
    {"RegNtPostSaveMergedKey", ""},
}};

constexpr std::array<std::string_view, 10> kKeyInformationClassNames{{
    "KeyBasicInformation",
    "KeyNodeInformation",
    "KeyFullInformation",
    "KeyNameInformation",
    "KeyCachedInformation",
    "KeyFlagsInformation",
    "KeyVirtualizationInformation",
    "KeyHandleTagsInformation",
    "KeyTrustInformation",
    "KeyLayerInformation",
}};

constexpr std::array<std::string_view, 5> kKeyValueInformationClassNames{{
    "KeyValueBasicInformation",
    "KeyValueFullInformation",
    "KeyValuePartialInformation",
    "KeyValueFullInformationAlign64",
    "KeyValuePartialInformationAlign64",
}};

std::optional<uint32_t> ParseNumber(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::string NotifyClassName(int32_t notifyClass) {
    if (notifyClass >= 0 && static_cast<size_t>(notifyClass) < kClassNames.size()) {
        return std::string(kClassNames[notifyClass].Name);
    }
    return "RegNtClass" + std::to_string(notifyClass);
}

std::string_view NotifyClassAlias(int32_t notifyClass) {
    if (notifyClass >= 0 && static_cast<size_t>(notifyClass) < kClassNames.size()) {
        return kClassNames[notifyClass].Alias;
    }
    return {};
}

std::optional<int32_t> NotifyClassByName(std::string_view name) {
    for (size_t i = 0; i < kClassNames.size(); ++i) {
        if (EqualsIgnoreAsciiCase(name, kClassNames[i].Name) ||
            (!kClassNames[i].Alias.empty() && EqualsIgnoreAsciiCase(name, kClassNames[i].Alias))) {
            return static_cast<int32_t>(i);
        }
    }
    return std::nullopt;
}

std::optional<uint32_t> ValueTypeByNameOrNumber(std::string_view name) {
    for (const NamedValueType& entry : ValueTypeNames()) {
        // "REG_DWORD" or "dword".
        if (EqualsIgnoreAsciiCase(name, entry.Name) ||
            EqualsIgnoreAsciiCase(name, entry.Name.substr(4))) {
            return entry.Type;
        }
    }
    if (name.size() > 9 && EqualsIgnoreAsciiCase(name.substr(0, 9), "REG_TYPE_")) {
        return ParseNumber(name.substr(9));
    }
    return ParseNumber(name);
}

std::string KeyInformationClassName(uint32_t infoClass) {
    if (infoClass < kKeyInformationClassNames.size()) {
        return std::string(kKeyInformationClassNames[infoClass]);
    }
    return "KeyInformationClass" + std::to_string(infoClass);
}

std::string KeyValueInformationClassName(uint32_t infoClass) {
    if (infoClass < kKeyValueInformationClassNames.size()) {
        return std::string(kKeyValueInformationClassNames[infoClass]);
    }
    return "KeyValueInformationClass" + std::to_string(infoClass);
}

namespace {

template <size_t N>
std::optional<uint32_t> IndexOf(const std::array<std::string_view, N>& names,
                                std::string_view name) {
    for (size_t i = 0; i < N; ++i) {
        if (EqualsIgnoreAsciiCase(name, names[i])) return static_cast<uint32_t>(i);
    }
    return ParseNumber(name);
}

}  // namespace

std::optional<uint32_t> KeyInformationClassByName(std::string_view name) {
    return IndexOf(kKeyInformationClassNames, name);
}

std::optional<uint32_t> KeyValueInformationClassByName(std::string_view name) {
    return IndexOf(kKeyValueInformationClassNames, name);
}

std::string InfoName(int32_t notifyClass, uint32_t info) {
    switch (notifyClass) {
        case RegNtPreSetValueKey:
            return ValueTypeName(info);
        case RegNtPreEnumerateKey:
        case RegNtPreQueryKey:
            return KeyInformationClassName(info);
        case RegNtPreEnumerateValueKey:
        case RegNtPreQueryValueKey:
            return KeyValueInformationClassName(info);
        default:
            return info == 0 ? std::string() : "info " + std::to_string(info);
    }
}

}  // namespace quorvel::base
