// The registry monitor's wire format: the record a poll delivers, and the
// names and control code a client uses. Plain layout, no kernel calls, so that
// the driver, the client and the tests share this one definition.
//
// A record is the 36-byte fixed part below, then NameSize bytes of UTF-16LE
// name (its last unit 0), then DataSize bytes of data. Records stand back to
// back in a poll's buffer, so a record may start at any byte offset: readers
// copy fields out instead of casting.
#pragma once

#include "platform/basetypes.h"

typedef struct _RegistryEvent {
    LONG NotifyClass;  // REG_NOTIFY_CLASS of the notification
    TIME_FIELDS Time;  // local time of arrival
    ULONG ProcessId;   // process that performed the operation
    ULONG Info;        // value type (set value) or information class (enumerate, query)
    ULONG DataSize;    // bytes of Data
    ULONG NameSize;    // bytes of Name, its NUL unit included
    // WCHAR Name[NameSize / 2];
    // UCHAR Data[DataSize];
} RegistryEvent;

#define REGISTRY_EVENT_HEADER_SIZE 36u
// A key name never holds more than 32767 units: with its NUL, 65536 bytes.
#define REGISTRY_EVENT_MAX_NAME_SIZE 65536u
// The smallest record: the fixed part and a name of its NUL unit alone.
#define REGISTRY_EVENT_MIN_SIZE (REGISTRY_EVENT_HEADER_SIZE + 2u)

static_assert(sizeof(RegistryEvent) == REGISTRY_EVENT_HEADER_SIZE, "fixed part is 36 bytes");
static_assert(offsetof(RegistryEvent, NotifyClass) == 0, "wire layout");
static_assert(offsetof(RegistryEvent, Time) == 4, "wire layout");
static_assert(offsetof(RegistryEvent, ProcessId) == 20, "wire layout");
static_assert(offsetof(RegistryEvent, Info) == 24, "wire layout");
static_assert(offsetof(RegistryEvent, DataSize) == 28, "wire layout");
static_assert(offsetof(RegistryEvent, NameSize) == 32, "wire layout");

#define QUORVEL_REGISTRY_DEVICE_NAME u"\\Device\\QuorvelRegistryMonitor"
#define QUORVEL_REGISTRY_LINK_NAME u"\\DosDevices\\QuorvelRegistryMonitor"
// Device type 0x22, function 0x803, METHOD_NEITHER, read and write access.
#define IOCTL_QUORVEL_GET_REGEVENTS 0x0022E00Fu
