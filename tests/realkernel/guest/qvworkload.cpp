// The real-kernel workload: runs on the guest, installs and starts both
// drivers as services, runs `quorvel watch` against them, performs its steps
// through the native registry and process routines and writes each step, as
// it was made, as a line of a scenario for `quorvel run`. Then it stops the
// drivers, checks that their devices are gone, starts and stops them once
// more. Every finding is a "QVW:" line on stdout; the exit status has one bit
// per kind of failure (see kFail*).
//
//   qvworkload run DIR        the whole workload; DIR holds the drivers and quorvel.exe
//   qvworkload child N        a child: sets value ChildN under the workload key, exits
#include <windows.h>
// After <windows.h>, whose types it uses.
#include <sddl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Native.h"

using namespace qvguest;

namespace {

constexpr int kFailStep = 1;       // a workload step did not do what it should
constexpr int kFailWatch = 2;      // quorvel watch did not start, stop or exit cleanly
constexpr int kFailServices = 4;   // installing, starting or stopping a driver failed
constexpr int kFailDevices = 8;    // a device was missing while loaded, or left after unload
constexpr int kFailSecurity = 16;  // a client without administrator rights was let in

constexpr wchar_t kRootNative[] = L"\\REGISTRY\\MACHINE\\SOFTWARE\\QuorvelWorkload";
constexpr char kRootScenario[] = "\\REGISTRY\\MACHINE\\SOFTWARE\\QuorvelWorkload";
// The longest key name component the configuration manager takes.
constexpr size_t kLongKeyName = 255;
constexpr int kBurst = 10000;
constexpr size_t kLargeValue = (1u << 20) + 17;

int gFailures = 0;

void Say(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    printf("QVW: %s\n", line);
    fflush(stdout);
}

void Fail(int bit, const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    printf("QVW: FAIL %s\n", line);
    fflush(stdout);
    gFailures |= bit;
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

CountedString Counted(const std::wstring& text) {
    CountedString s;
    s.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    s.MaximumLength = s.Length;
    s.Buffer = const_cast<PWSTR>(text.c_str());
    return s;
}

// Seconds since second 0 (the client's first poll), for the scenario.
class Clock {
public:
    Clock() {
        QueryPerformanceFrequency(&frequency_);
        QueryPerformanceCounter(&origin_);
    }
    void Restart() { QueryPerformanceCounter(&origin_); }
    double Now() const {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        return static_cast<double>(now.QuadPart - origin_.QuadPart) /
               static_cast<double>(frequency_.QuadPart);
    }
    // Sleeps until `seconds` after second 0.
    void SleepUntil(double seconds) const {
        for (double now = Now(); now < seconds; now = Now()) {
            Sleep(static_cast<DWORD>((seconds - now) * 1000) + 1);
        }
    }

private:
    LARGE_INTEGER frequency_{};
    LARGE_INTEGER origin_{};
};

// The scenario the steps make, written as they are made.
class Scenario {
public:
    explicit Scenario(const Clock& clock) : clock_(clock) {}
    bool Open(const std::string& path) {
        file_ = fopen(path.c_str(), "wb");
        return file_ != nullptr;
    }
    // A line before second 0 (declarations).
    void Header(const char* format, ...) {
        va_list args;
        va_start(args, format);
        vfprintf(file_, format, args);
        va_end(args);
        fputc('\n', file_);
    }
    // A timed line: preceded by `at T` when the time moved on.
    void Step(const char* format, ...) {
        const long millis = static_cast<long>(clock_.Now() * 1000);
        if (millis != lastMillis_) {
            fprintf(file_, "at %ld.%03ld\n", millis / 1000, millis % 1000);
            lastMillis_ = millis;
        }
        va_list args;
        va_start(args, format);
        vfprintf(file_, format, args);
        va_end(args);
        fputc('\n', file_);
    }
    void Raw(const std::string& text) { fwrite(text.data(), 1, text.size(), file_); }
    void Close() {
        if (file_) fclose(file_);
        file_ = nullptr;
    }

private:
    const Clock& clock_;
    FILE* file_ = nullptr;
    long lastMillis_ = -1;
};

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "hex:";
    out.reserve(4 + bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<unsigned char> Utf16Bytes(const std::wstring& text, bool multi = false) {
    std::vector<unsigned char> out;
    for (wchar_t c : text) {
        wchar_t put = (multi && c == L'|') ? L'\0' : c;
        out.push_back(static_cast<unsigned char>(put & 0xFF));
        out.push_back(static_cast<unsigned char>(put >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    if (multi) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

// The kernel form of a Win32 path ("C:\x" -> "\Device\HarddiskVolume1\x"),
// from the drive letter's device as the object manager names it.
std::string KernelPath(const std::wstring& win32) {
    wchar_t drive[3] = {win32[0], L':', 0};
    wchar_t target[512];
    if (win32.size() < 3 || !QueryDosDeviceW(drive, target, 512)) return Narrow(win32);
    return Narrow(std::wstring(target) + win32.substr(2));
}

std::wstring SelfPath() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// -------------------------------------------------------------------- registry steps

// The object attributes of a key's absolute name, with the name they point to.
struct KeyName {
    explicit KeyName(const std::wstring& path) : Text(path), Name(Counted(Text)) {
        Attributes = {sizeof(ObjectAttributes), nullptr, &Name,
                      kObjCaseInsensitive,      nullptr, nullptr};
    }
    KeyName(const KeyName&) = delete;
    KeyName& operator=(const KeyName&) = delete;
    std::wstring Text;
    CountedString Name;
    ObjectAttributes Attributes;
};

class Workload {
public:
    Workload(Scenario& scenario, DWORD pid) : scenario_(scenario), pid_(pid) {}

    HANDLE Create(const std::wstring& path) {
        KeyName name(path);
        HANDLE key = nullptr;
        ULONG disposition = 0;
        const NTSTATUS status =
            NtCreateKey(&key, KEY_ALL_ACCESS, &name.Attributes, 0, nullptr, 0, &disposition);
        Check(status, "create", path);
        scenario_.Step("create %lu %s", pid_, Narrow(path).c_str());
        return key;
    }
    HANDLE Open(const std::wstring& path) {
        KeyName name(path);
        HANDLE key = nullptr;
        Check(NtOpenKey(&key, KEY_ALL_ACCESS, &name.Attributes), "open", path);
        scenario_.Step("open %lu %s", pid_, Narrow(path).c_str());
        return key;
    }
    void Close(HANDLE key, const std::wstring& path) {
        Check(NtClose(key), "close", path);
        scenario_.Step("close %lu %s", pid_, Narrow(path).c_str());
    }
    void Set(HANDLE key, const std::wstring& path, const std::wstring& name, ULONG type,
             const std::vector<unsigned char>& data) {
        CountedString value = Counted(name);
        Check(NtSetValueKey(key, &value, 0, type,
                            data.empty() ? nullptr : const_cast<unsigned char*>(data.data()),
                            static_cast<ULONG>(data.size())),
              "set", path + L" " + name);
        scenario_.Step("set %lu %s %s %lu %s", pid_, Narrow(path).c_str(), Quoted(name).c_str(),
                       type, Hex(data).c_str());
    }
    void Query(HANDLE key, const std::wstring& path, const std::wstring& name) {
        CountedString value = Counted(name);
        ULONG length = 0;
        Check(NtQueryValueKey(key, &value, kKeyValuePartialInformation, buffer_, sizeof buffer_,
                              &length),
              "query", path + L" " + name);
        scenario_.Step("query %lu %s %s KeyValuePartialInformation", pid_, Narrow(path).c_str(),
                       Quoted(name).c_str());
    }
    void QueryKey(HANDLE key, const std::wstring& path) {
        ULONG length = 0;
        Check(NtQueryKey(key, kKeyFullInformation, buffer_, sizeof buffer_, &length), "query-key",
              path);
        scenario_.Step("query-key %lu %s KeyFullInformation", pid_, Narrow(path).c_str());
    }
    void EnumerateKey(HANDLE key, const std::wstring& path, ULONG index) {
        ULONG length = 0;
        Check(NtEnumerateKey(key, index, kKeyBasicInformation, buffer_, sizeof buffer_, &length),
              "enum-key", path);
        scenario_.Step("enum-key %lu %s %lu KeyBasicInformation", pid_, Narrow(path).c_str(),
                       index);
    }
    void EnumerateValue(HANDLE key, const std::wstring& path, ULONG index) {
        ULONG length = 0;
        Check(NtEnumerateValueKey(key, index, kKeyValueFullInformation, buffer_, sizeof buffer_,
                                  &length),
              "enum-value", path);
        scenario_.Step("enum-value %lu %s %lu KeyValueFullInformation", pid_, Narrow(path).c_str(),
                       index);
    }
    void DeleteValue(HANDLE key, const std::wstring& path, const std::wstring& name) {
        CountedString value = Counted(name);
        Check(NtDeleteValueKey(key, &value), "delete-value", path + L" " + name);
        scenario_.Step("delete-value %lu %s %s", pid_, Narrow(path).c_str(), Quoted(name).c_str());
    }
    void DeleteKey(HANDLE key, const std::wstring& path) {
        Check(NtDeleteKey(key), "delete-key", path);
        scenario_.Step("delete-key %lu %s", pid_, Narrow(path).c_str());
    }

private:
    static std::string Quoted(const std::wstring& name) {
        return name.empty() ? std::string("\"\"") : Narrow(name);
    }
    void Check(NTSTATUS status, const char* what, const std::wstring& path) {
        if (status < 0) {
            Fail(kFailStep, "%s %s: status %08lx", what, Narrow(path).c_str(),
                 static_cast<unsigned long>(status));
        }
    }

    Scenario& scenario_;
    DWORD pid_;
    static unsigned char buffer_[65536];
};

unsigned char Workload::buffer_[65536];

std::vector<unsigned char> Dword(DWORD v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

// -------------------------------------------------------------------- services

bool StartDriver(SC_HANDLE manager, const wchar_t* name, const std::wstring& image, bool create) {
    SC_HANDLE service = nullptr;
    if (create) {
        service = CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
        if (!service) {
            Fail(kFailServices, "create service %s: error %lu", Narrow(name).c_str(),
                 GetLastError());
            return false;
        }
    } else {
        service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    }
    if (!service || !StartServiceW(service, 0, nullptr)) {
        Fail(kFailServices, "start %s: error %lu", Narrow(name).c_str(), GetLastError());
        if (service) CloseServiceHandle(service);
        return false;
    }
    Say("started %s", Narrow(name).c_str());
    CloseServiceHandle(service);
    return true;
}

bool StopDriver(SC_HANDLE manager, const wchar_t* name, bool remove) {
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    if (!service) {
        Fail(kFailServices, "open service %s: error %lu", Narrow(name).c_str(), GetLastError());
        return false;
    }
    SERVICE_STATUS status{};
    bool ok = ControlService(service, SERVICE_CONTROL_STOP, &status) != 0;
    if (!ok) Fail(kFailServices, "stop %s: error %lu", Narrow(name).c_str(), GetLastError());
    for (int i = 0; ok && i < 100; ++i) {
        if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED) break;
        Sleep(100);
    }
    if (ok && status.dwCurrentState != SERVICE_STOPPED) {
        Fail(kFailServices, "%s still in state %lu after stop", Narrow(name).c_str(),
             status.dwCurrentState);
        ok = false;
    }
    if (ok) Say("stopped %s", Narrow(name).c_str());
    if (remove && !DeleteService(service)) {
        Fail(kFailServices, "delete service %s: error %lu", Narrow(name).c_str(), GetLastError());
    }
    CloseServiceHandle(service);
    return ok;
}

// Whether the control device opens through its link, and whether the link exists.
void CheckDevice(const wchar_t* name, bool loaded) {
    std::wstring path = std::wstring(L"\\\\.\\") + name;
    HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    const DWORD error = device == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    wchar_t target[512];
    const bool link = QueryDosDeviceW(name, target, 512) != 0;
    if (loaded) {
        if (error != 0 || !link) {
            Fail(kFailDevices, "%s loaded but open error %lu, link %s", Narrow(name).c_str(), error,
                 link ? "present" : "missing");
        } else {
            Say("device %s opens, link -> %s", Narrow(name).c_str(), Narrow(target).c_str());
        }
    } else if (error == 0 || link) {
        Fail(kFailDevices, "%s unloaded but %s", Narrow(name).c_str(),
             error == 0 ? "its device still opens" : "its link is still there");
    } else {
        Say("device %s gone after unload (open error %lu, no link)", Narrow(name).c_str(), error);
    }
}

// Opens both devices as a client whose token has neither the SYSTEM nor the
// Administrators group: the devices must refuse it. A named event that only
// SYSTEM and Administrators may open shows whether the restricted token
// itself is honoured: if the event opens too, the check proves nothing.
void CheckNonAdministrator() {
    PSECURITY_DESCRIPTOR onlyAdmins = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)", 1,
                                                              &onlyAdmins, nullptr)) {
        Fail(kFailSecurity, "security descriptor: error %lu", GetLastError());
        return;
    }
    SECURITY_ATTRIBUTES control = {sizeof control, onlyAdmins, FALSE};
    HANDLE controlEvent = CreateEventW(&control, TRUE, FALSE, L"QuorvelWorkloadAdminsOnly");
    LocalFree(onlyAdmins);
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token)) {
        Fail(kFailSecurity, "OpenProcessToken: error %lu", GetLastError());
        return;
    }
    BYTE systemSid[SECURITY_MAX_SID_SIZE], adminSid[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof systemSid, adminSize = sizeof adminSid;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &systemSize);
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminSid, &adminSize);
    SID_AND_ATTRIBUTES disable[2] = {{systemSid, 0}, {adminSid, 0}};
    HANDLE restricted = nullptr;
    // ImpersonateLoggedOnUser rather than SetThreadToken: the import
    // libraries put the latter in KERNEL32, where older systems lack it.
    if (!CreateRestrictedToken(token, DISABLE_MAX_PRIVILEGE, 2, disable, 0, nullptr, 0, nullptr,
                               &restricted) ||
        !ImpersonateLoggedOnUser(restricted)) {
        Say("NONADMIN untested: restricted token not available (error %lu)", GetLastError());
        CloseHandle(token);
        return;
    }
    HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, L"QuorvelWorkloadAdminsOnly");
    if (opened) {
        CloseHandle(opened);
        Say("NONADMIN control event opened");
    } else {
        Say("NONADMIN control event refused: error %lu", GetLastError());
    }
    for (const wchar_t* name : {L"QuorvelRegistryMonitor", L"QuorvelProcessMonitor"}) {
        std::wstring path = std::wstring(L"\\\\.\\") + name;
        HANDLE device = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) {
            Say("NONADMIN %s refused: error %lu", Narrow(name).c_str(), GetLastError());
        } else {
            CloseHandle(device);
            Say("NONADMIN %s opened", Narrow(name).c_str());
        }
    }
    RevertToSelf();
    if (controlEvent) CloseHandle(controlEvent);
    CloseHandle(restricted);
    CloseHandle(token);
}

// -------------------------------------------------------------------- processes

struct Child {
    PROCESS_INFORMATION Info{};
    std::string Image;
};

bool StartChild(const std::wstring& exe, int index, Child* child) {
    std::wstring command = L"\"" + exe + L"\" child " + std::to_wstring(index);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &child->Info)) {
        Fail(kFailStep, "start child %d: error %lu", index, GetLastError());
        return false;
    }
    child->Image = KernelPath(exe);
    return true;
}

// A child's steps as the scenario has them: start, its own open, set and
// close, then its exit once it has ended.
void RunChild(Scenario& scenario, const std::wstring& exe, int index) {
    Child child;
    if (!StartChild(exe, index, &child)) return;
    const DWORD pid = child.Info.dwProcessId;
    scenario.Step("start %lu %lu %s", pid, GetCurrentProcessId(), child.Image.c_str());
    scenario.Step("open %lu %s", pid, kRootScenario);
    scenario.Step("set %lu %s Child%d %d %s", pid, kRootScenario, index, REG_DWORD,
                  Hex(Dword(static_cast<DWORD>(index))).c_str());
    scenario.Step("close %lu %s", pid, kRootScenario);
    WaitForSingleObject(child.Info.hProcess, 30000);
    DWORD code = 1;
    GetExitCodeProcess(child.Info.hProcess, &code);
    scenario.Step("exit %lu", pid);
    if (code != 0) Fail(kFailStep, "child %d exited %lu", index, code);
    Say("child %d pid %lu image %s exit %lu", index, pid, child.Image.c_str(), code);
    CloseHandle(child.Info.hThread);
    CloseHandle(child.Info.hProcess);
}

int ChildMain(int index) {
    KeyName root(kRootNative);
    HANDLE key = nullptr;
    if (NtOpenKey(&key, KEY_SET_VALUE, &root.Attributes) < 0) return 2;
    std::wstring valueName = L"Child" + std::to_wstring(index);
    CountedString value = Counted(valueName);
    DWORD data = static_cast<DWORD>(index);
    const NTSTATUS status = NtSetValueKey(key, &value, 0, REG_DWORD, &data, sizeof data);
    NtClose(key);
    return status < 0 ? 3 : 0;
}

// A copy of this program at the end of a long path, for a long image path.
std::wstring LongImage(const std::wstring& dir) {
    std::wstring path = dir;
    // Three levels: 213 characters from C:, below the Win32 path limit.
    for (int level = 0; level < 3; ++level) {
        path +=
            L"\\QuorvelWorkloadLongImagePathLevel" + std::to_wstring(level) + L"_abcdefghijklmnopq";
        CreateDirectoryW(path.c_str(), nullptr);
    }
    path += L"\\QuorvelWorkloadChildWithALongName.exe";
    if (!CopyFileW(SelfPath().c_str(), path.c_str(), FALSE)) {
        Fail(kFailStep, "copy to the long path: error %lu", GetLastError());
    }
    return path;
}

// -------------------------------------------------------------------- watch

struct Watch {
    PROCESS_INFORMATION Info{};
    std::wstring ErrPath;
};

bool StartWatch(const std::wstring& dir, Watch* watch) {
    const std::wstring exe = dir + L"\\quorvel.exe";
    std::wstring command = L"\"" + exe + L"\" watch --seconds 400 --format jsonl --raw-out \"" +
                           dir + L"\\watch.raw\"";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    const std::wstring outPath = dir + L"\\events.jsonl";
    watch->ErrPath = dir + L"\\watch.err";
    HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    HANDLE err =
        CreateFileW(watch->ErrPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    const BOOL started =
        CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                       nullptr, dir.c_str(), &startup, &watch->Info);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        Fail(kFailWatch, "start quorvel watch: error %lu", GetLastError());
        return false;
    }
    // It says so once it polls.
    for (int i = 0; i < 1200; ++i) {
        FILE* f = _wfopen(watch->ErrPath.c_str(), L"rb");
        char text[4096] = {0};
        if (f) {
            fread(text, 1, sizeof text - 1, f);
            fclose(f);
        }
        if (strstr(text, "watching")) return true;
        if (WaitForSingleObject(watch->Info.hProcess, 0) == WAIT_OBJECT_0) {
            Fail(kFailWatch, "quorvel watch ended at once: %s", text);
            return false;
        }
        Sleep(50);
    }
    Fail(kFailWatch, "quorvel watch did not start watching within 60 s");
    return false;
}

void StopWatch(Watch& watch) {
    // Ctrl+Break to its process group: the client's own orderly stop.
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, watch.Info.dwProcessId)) {
        Fail(kFailWatch, "GenerateConsoleCtrlEvent: error %lu", GetLastError());
    }
    if (WaitForSingleObject(watch.Info.hProcess, 30000) != WAIT_OBJECT_0) {
        Fail(kFailWatch, "quorvel watch did not stop on Ctrl+Break; terminated");
        TerminateProcess(watch.Info.hProcess, 99);
        WaitForSingleObject(watch.Info.hProcess, 10000);
    }
    DWORD code = 1;
    GetExitCodeProcess(watch.Info.hProcess, &code);
    Say("watch exit %lu", code);
    if (code != 0) Fail(kFailWatch, "quorvel watch exited %lu", code);
    CloseHandle(watch.Info.hThread);
    CloseHandle(watch.Info.hProcess);
}

// Once a second, how busy the client is and how far its output has got:
// printed at the end, so that a client that falls behind shows where.
struct Sampler {
    HANDLE Process = nullptr;
    std::wstring Events, Raw;
    const Clock* Time = nullptr;
    volatile bool Stop = false;
    std::vector<std::string> Lines;
    HANDLE Thread = nullptr;
};

long long FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

DWORD WINAPI SampleLoop(void* context) {
    Sampler& s = *static_cast<Sampler*>(context);
    while (!s.Stop) {
        FILETIME created, exited, kernel, user;
        long long cpu = -1;
        if (GetProcessTimes(s.Process, &created, &exited, &kernel, &user)) {
            auto ticks = [](const FILETIME& t) {
                return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
            };
            cpu = (ticks(kernel) + ticks(user)) / 10000;
        }
        char line[200];
        snprintf(line, sizeof line, "sample t=%.1f watch_cpu_ms=%lld events=%lld raw=%lld",
                 s.Time->Now(), cpu, FileSize(s.Events), FileSize(s.Raw));
        s.Lines.push_back(line);
        Sleep(1000);
    }
    return 0;
}

// Waits until the client has caught up: its processor time stays still for
// two seconds in a row, so that a poll (one a second) came in between and
// found nothing more to do. Under emulation the client formats a few hundred events a
// second, so each phase waits for it rather than for a fixed time.
void WaitForClientIdle(HANDLE process, const char* phase, const Clock& clock) {
    auto cpu = [process] {
        FILETIME created, exited, kernel, user;
        if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return -1LL;
        auto ticks = [](const FILETIME& t) {
            return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        };
        return (ticks(kernel) + ticks(user)) / 10000;
    };
    const double start = clock.Now();
    long long last = cpu();
    int quiet = 0;
    while (quiet < 2 && clock.Now() - start < 240) {
        Sleep(1000);
        const long long now = cpu();
        quiet = now - last < 30 ? quiet + 1 : 0;
        last = now;
    }
    Say("client idle after %s: waited %.1f s", phase, clock.Now() - start);
}

// -------------------------------------------------------------------- the workload

void Values(Workload& w) {
    const std::wstring root = kRootNative;
    HANDLE key = w.Create(root);
    w.Set(key, root, L"Text", REG_SZ, Utf16Bytes(L"hello from the real kernel"));
    w.Set(key, root, L"Expand", REG_EXPAND_SZ, Utf16Bytes(L"%SystemRoot%\\system32"));
    w.Set(key, root, L"Multi", REG_MULTI_SZ, Utf16Bytes(L"first|second|third", true));
    w.Set(key, root, L"Answer", REG_DWORD, Dword(42));
    w.Set(key, root, L"Wide", REG_QWORD, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
    w.Set(key, root, L"Blob", REG_BINARY, {0x00, 0x01, 0xfe, 0xff, 0x7f});
    w.Set(key, root, L"Empty", REG_BINARY, {});
    w.Set(key, root, L"", REG_SZ, Utf16Bytes(L"the default value"));
    std::vector<unsigned char> large(kLargeValue);
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i * 7 + 1);
    w.Set(key, root, L"Large", REG_BINARY, large);
    w.Query(key, root, L"Text");
    w.QueryKey(key, root);
    w.EnumerateValue(key, root, 0);

    const std::wstring sub = root + L"\\" + std::wstring(kLongKeyName, L'K');
    HANDLE subKey = w.Create(sub);
    w.Set(subKey, sub, L"InLongKey", REG_DWORD, Dword(7));
    w.EnumerateKey(key, root, 0);
    w.DeleteKey(subKey, sub);
    w.Close(subKey, sub);
    w.DeleteValue(key, root, L"Answer");
    w.DeleteValue(key, root, L"Large");
    w.Close(key, root);
}

void Burst(Workload& w) {
    const std::wstring root = kRootNative;
    HANDLE key = w.Open(root);
    for (int i = 0; i < kBurst; ++i) w.Set(key, root, L"Burst", REG_DWORD, Dword(i));
    w.Close(key, root);
}

void Mark(Workload& w, const wchar_t* name) {
    const std::wstring root = kRootNative;
    HANDLE key = w.Open(root);
    w.Set(key, root, name, REG_SZ, Utf16Bytes(name));
    w.Close(key, root);
}

int RunMain(const std::wstring& dir) {
    Clock clock;
    Scenario scenario(clock);
    const std::string scenarioPath = Narrow(dir) + "\\workload.scenario";
    if (!scenario.Open(scenarioPath)) {
        Fail(kFailStep, "cannot write %s", scenarioPath.c_str());
        return gFailures;
    }
    TIME_ZONE_INFORMATION zone{};
    const DWORD zoneKind = GetTimeZoneInformation(&zone);
    long bias = zone.Bias + (zoneKind == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : 0);
    Say("time zone bias %ld minutes (kind %lu)", bias, zoneKind);
    wchar_t volume[512] = {0};
    QueryDosDeviceW(L"C:", volume, 512);
    Say("drive C: is %s", Narrow(volume).c_str());

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        Fail(kFailServices, "OpenSCManager: error %lu", GetLastError());
        return gFailures;
    }
    const wchar_t* kRegistry = L"QuorvelRegistryMonitor";
    const wchar_t* kProcess = L"QuorvelProcessMonitor";
    if (!StartDriver(manager, kRegistry, dir + L"\\QuorvelRegistryMonitor.sys", true) ||
        !StartDriver(manager, kProcess, dir + L"\\QuorvelProcessMonitor.sys", true)) {
        return gFailures;
    }
    CheckDevice(kRegistry, true);
    CheckDevice(kProcess, true);

    const std::wstring self = SelfPath();
    const DWORD pid = GetCurrentProcessId();
    scenario.Header("# Made by qvworkload on the real kernel, step by step as it ran.");
    scenario.Header("process %lu 4 %s", pid, KernelPath(self).c_str());

    Watch watch;
    if (!StartWatch(dir, &watch)) return gFailures;
    clock.Restart();
    // The client was started by this process before its first poll.
    scenario.Step("start %lu %lu %s", watch.Info.dwProcessId, pid,
                  KernelPath(dir + L"\\quorvel.exe").c_str());
    Say("watch pid %lu watching; workload pid %lu", watch.Info.dwProcessId, pid);
    Workload w(scenario, pid);
    Sampler sampler;
    sampler.Process = watch.Info.hProcess;
    sampler.Events = dir + L"\\events.jsonl";
    sampler.Raw = dir + L"\\watch.raw";
    sampler.Time = &clock;
    sampler.Thread = CreateThread(nullptr, 0, SampleLoop, &sampler, 0, nullptr);

    clock.SleepUntil(1);
    Values(w);
    WaitForClientIdle(watch.Info.hProcess, "the values", clock);
    RunChild(scenario, self, 1);
    RunChild(scenario, LongImage(dir), 2);
    const double burstStart = clock.Now();
    Burst(w);
    Say("burst of %d set values in %.1f s", kBurst, clock.Now() - burstStart);
    WaitForClientIdle(watch.Info.hProcess, "the burst", clock);
    CheckNonAdministrator();

    // The client stops polling for longer than the purge period: what comes
    // in its first 10 s is queued and then purged, what comes later is
    // refused at the gate; process records wait.
    clock.SleepUntil(clock.Now() + 3);
    if (NtSuspendProcess(watch.Info.hProcess) < 0) Fail(kFailWatch, "NtSuspendProcess failed");
    const double paused = clock.Now();
    scenario.Step("pause");
    clock.SleepUntil(paused + 1);
    Mark(w, L"QueuedThenPurged");
    RunChild(scenario, self, 3);
    clock.SleepUntil(paused + 14);
    Mark(w, L"RefusedAtTheGate");
    clock.SleepUntil(paused + 36);
    if (NtResumeProcess(watch.Info.hProcess) < 0) Fail(kFailWatch, "NtResumeProcess failed");
    scenario.Step("resume");
    clock.SleepUntil(clock.Now() + 2);
    Mark(w, L"AfterThePause");
    {
        const std::wstring root = kRootNative;
        HANDLE key = w.Open(root);
        w.DeleteKey(key, root);
        w.Close(key, root);
    }
    WaitForClientIdle(watch.Info.hProcess, "the last steps", clock);
    scenario.Close();
    StopWatch(watch);
    sampler.Stop = true;
    WaitForSingleObject(sampler.Thread, 5000);
    for (const std::string& line : sampler.Lines) Say("%s", line.c_str());

    // Unload, check the devices are gone, then a second start and stop.
    StopDriver(manager, kProcess, false);
    StopDriver(manager, kRegistry, false);
    CheckDevice(kRegistry, false);
    CheckDevice(kProcess, false);
    if (StartDriver(manager, kRegistry, L"", false) && StartDriver(manager, kProcess, L"", false)) {
        CheckDevice(kRegistry, true);
        CheckDevice(kProcess, true);
        StopDriver(manager, kProcess, true);
        StopDriver(manager, kRegistry, true);
        CheckDevice(kRegistry, false);
        CheckDevice(kProcess, false);
    }
    CloseServiceHandle(manager);
    Say("done, failures 0x%x", gFailures);
    return gFailures;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"child") return ChildMain(_wtoi(argv[2]));
    if (argc == 3 && std::wstring(argv[1]) == L"run") return RunMain(argv[2]);
    fprintf(stderr, "usage: qvworkload run DIR | qvworkload child N\n");
    return 64;
}
