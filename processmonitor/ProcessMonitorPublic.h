// The process monitor as the loader, clients and tools see it: its load and
// unload routines and its name. The record layout, the device, link and
// event names and the control code are in ProcessEvent.h, which comes with
// this header. No driver state and no kernel objects beyond the driver
// object's name.
#pragma once

#include "platform/basetypes.h"
#include "processmonitor/ProcessEvent.h"

// The name the driver is loaded under.
#define QUORVEL_PROCESS_DRIVER_NAME "QuorvelProcessMonitor"

// Pool tag of every block the process monitor allocates: bytes "R", "P", "p", 0.
#define PROCESS_MONITOR_POOL_TAG 0x00705052u

// Every debug line of the driver starts with this.
#define PROCESS_MONITOR_PREFIX "QuorvelProcessMonitor: "

struct _DRIVER_OBJECT;

// Load and unload.
NTSTATUS NTAPI ProcessDriverEntry(struct _DRIVER_OBJECT* DriverObject,
                                  PUNICODE_STRING RegistryPath);
VOID NTAPI ProcessMonitorUnload(struct _DRIVER_OBJECT* DriverObject);
