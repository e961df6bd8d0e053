// The configuration manager of the user-mode kernel: an in-memory registry
// whose operations call the registered callbacks as the real kernel does, with
// the real classes, in the real order, with the real parameter records.
//
// Every operation runs in the calling thread, in the process that thread is
// attached to (sim::AttachToProcess). Keys live under "\REGISTRY\MACHINE" and
// "\REGISTRY\USER"; paths are compared case-insensitively and keep the case
// they were created with.
//
// What the callbacks see:
// - A bad handle (STATUS_INVALID_HANDLE), a handle that is not a key's
//   (STATUS_OBJECT_TYPE_MISMATCH), a bad argument or information class
//   (STATUS_INVALID_PARAMETER) or a name longer than a counted string holds
//   fail the call before any notification, as the system-call layer would.
// - Everything else gets the pre-notification, then the operation, then the
//   post-notification with the outcome. The records and every string and
//   buffer they point to belong to the operation for the whole call.
// - A pre-callback that fails refuses the operation; its status is returned.
//   A refused create or open gets no post-notification (there is no key
//   object); any other refused operation gets its post-notification with the
//   refusal's status. A close cannot be refused: the handle always goes.
// - Post records: Object is the key object, Status and ReturnStatus the
//   outcome, PreInformation the address of the pre record. Post-callbacks do
//   not change the outcome.
//
// Outcomes: a missing key or a missing parent of a new key
// STATUS_OBJECT_NAME_NOT_FOUND; an absolute name outside \REGISTRY
// STATUS_OBJECT_PATH_NOT_FOUND; a relative name without a root or an absolute
// one with a root STATUS_OBJECT_PATH_SYNTAX_BAD; an empty component or one
// longer than 255 units STATUS_OBJECT_NAME_INVALID; a missing value
// STATUS_OBJECT_NAME_NOT_FOUND; any use of a deleted key but closing it
// STATUS_KEY_DELETED; deleting a key that has subkeys, or one of the three
// permanent keys, STATUS_CANNOT_DELETE; renaming a permanent key
// STATUS_ACCESS_DENIED, and to a sibling's name STATUS_OBJECT_NAME_COLLISION.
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
// *created tells whether the key is new. Handles taken while a driver routine
// runs are kernel handles of that driver; all others are the client's.
NTSTATUS CreateKey(HANDLE root, std::u16string_view path, HANDLE* key, bool* created = nullptr);
// Open an existing key: pre-open (12), post-open (13).
NTSTATUS OpenKey(HANDLE root, std::u16string_view path, HANDLE* key);
// Close a key handle: pre-close (14), post-close (25).
NTSTATUS CloseKey(HANDLE key);

NTSTATUS SetValue(HANDLE key, std::u16string_view valueName, ULONG type, const void* data,
                  ULONG dataSize);  // 1, 16
NTSTATUS QueryValue(HANDLE key, std::u16string_view valueName,
                    KEY_VALUE_INFORMATION_CLASS infoClass, ValueData* value);  // 8, 23
NTSTATUS DeleteValue(HANDLE key, std::u16string_view valueName);               // 2, 17
// Enumerations return STATUS_NO_MORE_ENTRIES past the end.
NTSTATUS EnumerateValue(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                        std::u16string* valueName, ValueData* value);  // 6, 21
NTSTATUS EnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS infoClass,
                      std::u16string* subkeyName);  // 5, 20
NTSTATUS QueryKey(HANDLE key, KEY_INFORMATION_CLASS infoClass,
                  std::u16string* fullName);  // 7, 22
NTSTATUS QueryMultipleValues(HANDLE key, const std::vector<std::u16string>& valueNames,
                             std::vector<ValueData>* values);                 // 9, 24
NTSTATUS SetInformationKey(HANDLE key, KEY_SET_INFORMATION_CLASS infoClass);  // 3, 18
NTSTATUS RenameKey(HANDLE key, std::u16string_view newName);                  // 4, 19
NTSTATUS DeleteKey(HANDLE key);                                               // 0, 15

// The key object behind an open key handle (what the callbacks see as Object).
PVOID KeyObjectOf(HANDLE key);
// Full name of a key, as the object manager reports it.
std::u16string KeyPathOf(HANDLE key);
// Calls the registered callbacks with a crafted class and parameter record,
// in the calling thread; for tests of the callbacks' guards.
NTSTATUS DeliverNotification(LONG notifyClass, PVOID argument);

// Make the object manager's name query of one key object answer other
// statuses: the first, length-probing call (a buffer too small for the name)
// answers firstStatus, the second call (a buffer that holds it) secondStatus.
// The real answer of a pass, STATUS_INFO_LENGTH_MISMATCH for the first and
// STATUS_SUCCESS for the second, leaves that pass alone; passing both
// restores the real behaviour. A faulted pass writes no name. Throws
// std::invalid_argument when keyObject is not a live key object.
void SetNameQueryFault(PVOID keyObject, NTSTATUS firstStatus, NTSTATUS secondStatus);
void ClearNameQueryFaults();

// Counters of what the configuration manager has done since the last reset:
// operations that reached it (past the checks of the system-call layer), and
// notifications handed to the callbacks (DeliverNotification's included).
struct RegistryCounters {
    uint64_t Operations = 0;
    uint64_t Notifications = 0;
};
RegistryCounters Counters();

}  // namespace sim::reg
