#include "client/RecordFlags.h"

#include "base/Utf.h"
#include "client/TimeFormat.h"
#include "client/Wire.h"
#include "platform/registryclasses.h"

namespace quorvel::client {

namespace {

// The process monitor copies at most this many characters and a NUL.
size_t ProcessPathCopyLimit() { return wire::kProcessPathUnits / 2 - 1; }

// A key name never holds more than this many units.
size_t KeyNameLimit() { return wire::kRegistryMaxNameSize / 2 - 1; }

}  // namespace

const std::vector<std::string_view>& AllRecordFlags() {
    static const std::vector<std::string_view> all{kFlagPathTruncated, kFlagKeyNameAtLimit,
                                                   kFlagDefaultValue, kFlagTimeOutOfRange,
                                                   kFlagNameUnpairedSurrogate};
    return all;
}

bool NamesDefaultValue(const RegistryRecord& r) {
    const bool valueClass =
        r.NotifyClass == RegNtPreSetValueKey || r.NotifyClass == RegNtPreQueryValueKey;
    return valueClass && r.Info == 0 && r.Data.empty();
}

std::vector<std::string> RegistryRecordFlags(const RegistryRecord& r) {
    std::vector<std::string> flags;
    if (r.Name.size() >= KeyNameLimit()) flags.emplace_back(kFlagKeyNameAtLimit);
    if (NamesDefaultValue(r)) flags.emplace_back(kFlagDefaultValue);
    if (!IsPlausible(r.Time)) flags.emplace_back(kFlagTimeOutOfRange);
    if (!base::IsWellFormedUtf16(r.Name)) flags.emplace_back(kFlagNameUnpairedSurrogate);
    return flags;
}

std::vector<std::string> ProcessRecordFlags(const ProcessRecord& r) {
    std::vector<std::string> flags;
    if (!r.PathTerminated || r.ImagePath.size() >= ProcessPathCopyLimit()) {
        flags.emplace_back(kFlagPathTruncated);
    }
    if (!IsPlausible(r.Time)) flags.emplace_back(kFlagTimeOutOfRange);
    return flags;
}

}  // namespace quorvel::client
