// What a client needs of the two drivers' wire formats, without the kernel
// types: record sizes, control codes and the names to open. The values come
// from the record-layout headers (Wire.cpp), so this header can sit beside
// <windows.h> in the Win32 back end, whose basic types clash with the
// kernel's.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::client::wire {

// Registry record: fixed part, then NameSize bytes of name, DataSize of data.
extern const uint32_t kRegistryHeaderSize;     // 36
extern const uint32_t kRegistryMaxNameSize;    // 65536
extern const uint32_t kRegistryMinRecordSize;  // 38: the fixed part and a NUL name
extern const uint32_t kRegistryPollCode;       // IOCTL_QUORVEL_GET_REGEVENTS

// Process record: one fixed-size record per poll.
extern const uint32_t kProcessRecordSize;  // 2080
extern const uint32_t kProcessPathUnits;   // units of the ImagePath area
extern const uint32_t kProcessPollCode;    // IOCTL_QUORVEL_GET_PROCINFO

// Kernel names (the user-mode kernel opens these) as NUL-terminated UTF-16.
extern const char16_t* const kRegistryLinkName;  // \DosDevices\QuorvelRegistryMonitor
extern const char16_t* const kProcessLinkName;   // \DosDevices\QuorvelProcessMonitor
extern const char16_t* const kProcessEventName;  // \BaseNamedObjects\QuorvelProcDrvProcessEvent

// Win32 names of the same objects, derived from the kernel names:
// \\.\QuorvelRegistryMonitor, \\.\QuorvelProcessMonitor and
// Global\QuorvelProcDrvProcessEvent.
std::wstring RegistryWin32Path();
std::wstring ProcessWin32Path();
std::wstring ProcessWin32EventName();

}  // namespace quorvel::client::wire
