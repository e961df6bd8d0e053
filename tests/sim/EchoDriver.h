// A small driver for the tests of the user-mode kernel: one device with a
// link and a named event; open, close and METHOD_NEITHER device-control
// requests; flags that build in the faults the kernel must catch.
#pragma once

#include "platform/kernel.h"

#define ECHO_DEVICE_NAME u"\\Device\\QuorvelSimEcho"
#define ECHO_LINK_NAME u"\\DosDevices\\QuorvelSimEcho"
#define ECHO_EVENT_NAME u"\\BaseNamedObjects\\QuorvelSimEchoEvent"
#define ECHO_POOL_TAG 0x6F686345  // "Echo"
// The most bytes one echo request copies.
#define ECHO_MAX_BYTES 64

// Copies the input to the output (both client addresses).
#define IOCTL_ECHO \
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_NEITHER, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
// Complete with success and nothing else, under each access requirement.
#define IOCTL_ECHO_READ CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_NEITHER, FILE_READ_ACCESS)
#define IOCTL_ECHO_WRITE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_NEITHER, FILE_WRITE_ACCESS)
#define IOCTL_ECHO_ANY CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_NEITHER, FILE_ANY_ACCESS)
// Pulses the named event: set, then clear at once.
#define IOCTL_ECHO_PULSE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x904, METHOD_NEITHER, FILE_ANY_ACCESS)
// Broken handlers, for the verifier.
#define IOCTL_ECHO_COMPLETE_TWICE \
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x910, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_ECHO_NO_COMPLETE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x911, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_ECHO_WRONG_STATUS \
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x912, METHOD_NEITHER, FILE_ANY_ACCESS)

// What the next load builds in (EchoDriverFaults).
#define ECHO_FORGET_LINK 0x0001       // unload leaves the link
#define ECHO_FORGET_HANDLE 0x0002     // a kernel handle to the device stays open
#define ECHO_FORGET_CALLBACK 0x0004   // a registry callback stays registered
#define ECHO_FORGET_DEVICE 0x0008     // unload leaves the device
#define ECHO_FORGET_POOL 0x0010       // a pool block stays allocated
#define ECHO_FORGET_REFERENCE 0x0020  // a process reference is never released
#define ECHO_FORGET_NOTIFY 0x0040     // a process notify routine stays registered
#define ECHO_NO_CONTROL 0x0100        // no device-control handler
// The device admits SYSTEM and Administrators fully, Users for reading.
#define ECHO_SECURE 0x0200

typedef struct _EchoExtension {
    ULONG Faults;
    LONG Creates;
    LONG Closes;
    LONG Controls;
    PKEVENT Event;
    HANDLE EventHandle;
    HANDLE SelfHandle;
    LARGE_INTEGER Cookie;
    PVOID Pool;
} EchoExtension;

// Read by each load; the tests set it before.
extern ULONG EchoDriverFaults;
// The device of the loaded echo driver.
extern PDEVICE_OBJECT EchoDevice;
// The block ECHO_FORGET_POOL leaves allocated, for the test to give back.
extern PVOID EchoForgottenPool;

NTSTATUS NTAPI EchoDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
