// Only Win32 headers and the client's own here, as in Win32Backend.cpp.
#include "client/Win32Machine.h"

#include <windows.h>
// after windows.h, whose types it uses
#include <sddl.h>

#include <vector>

namespace quorvel::client {

namespace {

std::u16string Utf16(const wchar_t* text) {
    std::u16string out;
    for (; *text; ++text) out.push_back(static_cast<char16_t>(*text));
    return out;
}

std::u16string CurrentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size ? size : 1);
    std::u16string sid;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
        wchar_t* text = nullptr;
        if (ConvertSidToStringSidW(user->User.Sid, &text)) {
            sid = Utf16(text);
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return sid;
}

}  // namespace

MachineNames QueryMachineNames() {
    MachineNames names;
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        const wchar_t drive[3] = {letter, L':', 0};
        // Several targets may follow, each ending in a NUL: the first is the
        // one in force.
        wchar_t target[1024];
        if (QueryDosDeviceW(drive, target, sizeof target / sizeof target[0]) == 0) continue;
        names.Drives.push_back({static_cast<char>(letter), Utf16(target)});
    }
    names.CurrentUser = CurrentUserSid();
    return names;
}

int QueryLocalOffset() {
    TIME_ZONE_INFORMATION zone{};
    const DWORD which = GetTimeZoneInformation(&zone);
    LONG bias = zone.Bias;  // minutes, UTC = local + bias
    if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
    if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
    return static_cast<int>(-bias);
}

}  // namespace quorvel::client
