#include "client/EventFilter.h"

#include <algorithm>

#include "base/CaseFold.h"
#include "base/Hives.h"
#include "base/Utf.h"
#include "client/Names.h"

namespace quorvel::client {

std::u16string KernelRegistryPath(std::u16string_view path) {
    return base::KernelKeyPath(path).value_or(std::u16string(path));
}

bool EventFilter::AddOperation(std::string_view name) {
    if (base::EqualsIgnoreAsciiCase(name, kProcessStartName)) {
        ops_.emplace_back(kProcessStartName);
        return true;
    }
    if (base::EqualsIgnoreAsciiCase(name, kProcessExitName)) {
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
    // Malformed UTF-8 ends the prefix where it goes wrong.
    std::u16string wide;
    base::Utf8ToUtf16(prefix, base::UtfPolicy::Strict, &wide);
    prefixes_.push_back(KernelRegistryPath(wide));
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
            return base::StartsWithIgnoreCase(event.RawPath, p);
        })) {
        return false;
    }
    return true;
}

}  // namespace quorvel::client
