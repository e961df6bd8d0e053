#include "client/EventFilter.h"

#include <algorithm>
#include <array>

#include "client/Names.h"
#include "client/Utf.h"

namespace quorvel::client {

namespace {

struct HiveName {
    std::u16string_view UserForm;
    std::u16string_view KernelForm;
};

constexpr std::array<HiveName, 6> kHives{{
    {u"HKLM", u"\\REGISTRY\\MACHINE"},
    {u"HKEY_LOCAL_MACHINE", u"\\REGISTRY\\MACHINE"},
    {u"HKU", u"\\REGISTRY\\USER"},
    {u"HKEY_USERS", u"\\REGISTRY\\USER"},
    {u"HKCR", u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"},
    {u"HKEY_CLASSES_ROOT", u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"},
}};

}  // namespace

std::u16string KernelRegistryPath(std::u16string_view path) {
    for (const HiveName& hive : kHives) {
        if (!StartsWithIgnoreCase(path, hive.UserForm)) continue;
        std::u16string_view rest = path.substr(hive.UserForm.size());
        if (!rest.empty() && rest.front() != u'\\') continue;
        return std::u16string(hive.KernelForm) + std::u16string(rest);
    }
    return std::u16string(path);
}

bool EventFilter::AddOperation(std::string_view name) {
    if (EqualsIgnoreCase(name, kProcessStartName)) {
        ops_.emplace_back(kProcessStartName);
        return true;
    }
    if (EqualsIgnoreCase(name, kProcessExitName)) {
        ops_.emplace_back(kProcessExitName);
        return true;
    }
    if (auto cls = NotifyClassByName(name)) {
        ops_.push_back(NotifyClassName(*cls));
        return true;
    }
    return false;
}

void EventFilter::AddPathPrefix(std::string_view prefix) {
    prefixes_.push_back(KernelRegistryPath(Utf8ToUtf16(prefix)));
}

bool EventFilter::Matches(const Event& event) const {
    if (event.Source == EventSource::Debug) return true;
    if (!pids_.empty() && std::find(pids_.begin(), pids_.end(), event.ProcessId) == pids_.end()) {
        return false;
    }
    if (!ops_.empty() && std::find(ops_.begin(), ops_.end(), event.Operation) == ops_.end()) {
        return false;
    }
    if (!prefixes_.empty() &&
        std::none_of(prefixes_.begin(), prefixes_.end(), [&](const std::u16string& p) {
            return StartsWithIgnoreCase(event.RawPath, p);
        })) {
        return false;
    }
    return true;
}

}  // namespace quorvel::client
