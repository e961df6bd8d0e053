// The native registry and process routines of ntdll.dll that the workload
// calls, one kernel operation per call, so that each step is exactly one
// operation of a scenario. Declared here from their documented signatures.
#pragma once

#include <windows.h>

namespace qvguest {

using NTSTATUS = LONG;

struct CountedString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};

struct ObjectAttributes {
    ULONG Length;
    HANDLE RootDirectory;
    CountedString* ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};

constexpr ULONG kObjCaseInsensitive = 0x40;

// Information classes, as the scenario names them.
constexpr ULONG kKeyBasicInformation = 0;
constexpr ULONG kKeyFullInformation = 2;
constexpr ULONG kKeyValueFullInformation = 1;
constexpr ULONG kKeyValuePartialInformation = 2;

extern "C" {
NTSTATUS NTAPI NtCreateKey(HANDLE* key, ACCESS_MASK access, ObjectAttributes* attributes,
                           ULONG titleIndex, CountedString* keyClass, ULONG options,
                           ULONG* disposition);
NTSTATUS NTAPI NtOpenKey(HANDLE* key, ACCESS_MASK access, ObjectAttributes* attributes);
NTSTATUS NTAPI NtSetValueKey(HANDLE key, CountedString* name, ULONG titleIndex, ULONG type,
                             PVOID data, ULONG size);
NTSTATUS NTAPI NtQueryValueKey(HANDLE key, CountedString* name, ULONG infoClass, PVOID info,
                               ULONG length, ULONG* resultLength);
NTSTATUS NTAPI NtDeleteValueKey(HANDLE key, CountedString* name);
NTSTATUS NTAPI NtDeleteKey(HANDLE key);
NTSTATUS NTAPI NtEnumerateKey(HANDLE key, ULONG index, ULONG infoClass, PVOID info, ULONG length,
                              ULONG* resultLength);
NTSTATUS NTAPI NtEnumerateValueKey(HANDLE key, ULONG index, ULONG infoClass, PVOID info,
                                   ULONG length, ULONG* resultLength);
NTSTATUS NTAPI NtQueryKey(HANDLE key, ULONG infoClass, PVOID info, ULONG length,
                          ULONG* resultLength);
NTSTATUS NTAPI NtClose(HANDLE handle);
NTSTATUS NTAPI NtSuspendProcess(HANDLE process);
NTSTATUS NTAPI NtResumeProcess(HANDLE process);
}

}  // namespace qvguest
