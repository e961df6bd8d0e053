// The process monitor's wire format: the 2080-byte record one poll delivers,
// and the names and control code a client uses. Plain layout, no kernel calls.
#pragma once

#include "platform/basetypes.h"

#define PROCESS_EVENT_IMAGE_PATH_UNITS 1024u
// The path is copied into the first half of ImagePath only: at most 511
// characters and a NUL; every byte behind the NUL is zero.
#define PROCESS_EVENT_IMAGE_PATH_COPY_BYTES 1024u

typedef struct _ProcessEvent {
    TIME_FIELDS Time;  // local time of the notification
    ULONG ParentId;
    ULONG ProcessId;
    UCHAR Create;  // 1 started, 0 exited
    UCHAR Reserved1[3];
    ULONG Reserved2;
    WCHAR ImagePath[PROCESS_EVENT_IMAGE_PATH_UNITS];  // UTF-16LE, NUL-terminated
} ProcessEvent;

#define PROCESS_EVENT_SIZE 2080u

static_assert(sizeof(ProcessEvent) == PROCESS_EVENT_SIZE, "a record is 2080 bytes");
static_assert(offsetof(ProcessEvent, Time) == 0, "wire layout");
static_assert(offsetof(ProcessEvent, ParentId) == 16, "wire layout");
static_assert(offsetof(ProcessEvent, ProcessId) == 20, "wire layout");
static_assert(offsetof(ProcessEvent, Create) == 24, "wire layout");
static_assert(offsetof(ProcessEvent, Reserved1) == 25, "wire layout");
static_assert(offsetof(ProcessEvent, Reserved2) == 28, "wire layout");
static_assert(offsetof(ProcessEvent, ImagePath) == 32, "wire layout");

#define QUORVEL_PROCESS_DEVICE_NAME u"\\Device\\QuorvelProcessMonitor"
#define QUORVEL_PROCESS_LINK_NAME u"\\DosDevices\\QuorvelProcessMonitor"
#define QUORVEL_PROCESS_EVENT_NAME u"\\BaseNamedObjects\\QuorvelProcDrvProcessEvent"
// Device type 0x22, function 0x802, METHOD_NEITHER, read and write access.
#define IOCTL_QUORVEL_GET_PROCINFO 0x0022E00Bu
