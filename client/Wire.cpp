#include "client/Wire.h"

#include <string_view>

#include "processmonitor/ProcessEvent.h"
#include "registrymonitor/RegistryEvent.h"

namespace quorvel::client::wire {

const uint32_t kRegistryHeaderSize = REGISTRY_EVENT_HEADER_SIZE;
const uint32_t kRegistryMaxNameSize = REGISTRY_EVENT_MAX_NAME_SIZE;
const uint32_t kRegistryMinRecordSize = REGISTRY_EVENT_MIN_SIZE;
const uint32_t kRegistryPollCode = IOCTL_QUORVEL_GET_REGEVENTS;

const uint32_t kProcessRecordSize = PROCESS_EVENT_SIZE;
const uint32_t kProcessPathUnits = PROCESS_EVENT_IMAGE_PATH_UNITS;
const uint32_t kProcessPollCode = IOCTL_QUORVEL_GET_PROCINFO;

const char16_t* const kRegistryLinkName = QUORVEL_REGISTRY_LINK_NAME;
const char16_t* const kProcessLinkName = QUORVEL_PROCESS_LINK_NAME;
const char16_t* const kProcessEventName = QUORVEL_PROCESS_EVENT_NAME;

namespace {

// Replaces a kernel namespace prefix by its Win32 counterpart.
std::wstring Rebase(std::u16string_view name, std::u16string_view kernelPrefix,
                    std::wstring_view win32Prefix) {
    if (name.substr(0, kernelPrefix.size()) == kernelPrefix)
        name.remove_prefix(kernelPrefix.size());
    std::wstring result(win32Prefix);
    for (char16_t unit : name) result.push_back(static_cast<wchar_t>(unit));
    return result;
}

}  // namespace

std::wstring RegistryWin32Path() {
    return Rebase(kRegistryLinkName, u"\\DosDevices\\", L"\\\\.\\");
}
std::wstring ProcessWin32Path() { return Rebase(kProcessLinkName, u"\\DosDevices\\", L"\\\\.\\"); }
std::wstring ProcessWin32EventName() {
    return Rebase(kProcessEventName, u"\\BaseNamedObjects\\", L"Global\\");
}

}  // namespace quorvel::client::wire
