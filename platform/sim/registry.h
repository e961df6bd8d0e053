// The configuration manager of the user-mode kernel: an in-memory registry
// whose operations call the registered callbacks as the real kernel does, with
// the real classes, in the real order, with the real parameter records.
//
// Every operation runs in the calling thread, in the process that thread is
// attached to (sim::AttachToProcess). Keys live under "\REGISTRY\MACHINE" and
// "\REGISTRY\USER"; paths are compared case-insensitively.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/sim.h"

namespace sim::reg {

struct ValueData {
    ULONG Type = REG_NONE;
    std::vector<uint8_t> Bytes;
};

// Create or open a key. root null: path is absolute ("\REGISTRY\..."); else
// path is relative to the open key root. Pre-create (10) and post-create
// (11) with the status and the complete name exactly as the caller gave it.
NTSTATUS CreateKey(HANDLE root, std::u16string_view path, HANDLE* key, bool* created = nullptr);
// Open an existing key: pre-open (12), post-open (13).
NTSTATUS OpenKey(HANDLE root, std::u16string_view path, HANDLE* key);
// Close a key handle: pre-close (14), post-close (25).
NTSTATUS CloseKey(HANDLE key);

NTSTATUS SetValue(HANDLE key, std::u16string_view valueName, ULONG type, const void* data,
                  ULONG dataSize);                                           // 1, 16
NTSTATUS QueryValue(HANDLE key, std::u16string_view valueName,
                    KEY_VALUE_INFORMATION_CLASS infoClass, ValueData* value);  // 8, 23
NTSTATUS DeleteValue(HANDLE key, std::u16string_view valueName);             // 2, 17
// Enumerations return STATUS_NO_MORE_ENTRIES past the end.
NTSTATUS EnumerateValue(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                        std::u16string* valueName, ValueData* value);       // 6, 21
NTSTATUS EnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS infoClass,
                      std::u16string* subkeyName);                            // 5, 20
NTSTATUS QueryKey(HANDLE key, KEY_INFORMATION_CLASS infoClass,
                  std::u16string* fullName);                                   // 7, 22
NTSTATUS QueryMultipleValues(HANDLE key, const std::vector<std::u16string>& valueNames,
                             std::vector<ValueData>* values);                  // 9, 24
NTSTATUS SetInformationKey(HANDLE key, KEY_SET_INFORMATION_CLASS infoClass);   // 3, 18
NTSTATUS RenameKey(HANDLE key, std::u16string_view newName);                   // 4, 19
NTSTATUS DeleteKey(HANDLE key);                                                // 0, 15

// The key object behind an open key handle (what the callbacks see as Object).
PVOID KeyObjectOf(HANDLE key);
// Full name of a key, as the object manager reports it.
std::u16string KeyPathOf(HANDLE key);
// Calls the registered callbacks with a crafted class and parameter record,
// in the calling thread; for tests of the callbacks' guards.
NTSTATUS DeliverNotification(LONG notifyClass, PVOID argument);

// Make the object manager's name query of one key object fail: the first,
// length-probing call answers firstStatus (instead of
// STATUS_INFO_LENGTH_MISMATCH), the second call secondStatus. Both
// STATUS_SUCCESS-free defaults restore the real behaviour.
void SetNameQueryFault(PVOID keyObject, NTSTATUS firstStatus, NTSTATUS secondStatus);
void ClearNameQueryFaults();

// Counters of what the configuration manager has done.
struct RegistryCounters {
    uint64_t Operations = 0;
    uint64_t Notifications = 0;
};
RegistryCounters Counters();

}  // namespace sim::reg
