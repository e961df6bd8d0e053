// The registry monitor as the loader, clients and tools see it: its load and
// unload routines, its names, its timing rules and the prefix of its debug
// lines. The record layout, the device and link names and the control code
// are in RegistryEvent.h, which comes with this header. No driver state and
// no kernel objects beyond the driver object's name.
#pragma once

#include "platform/basetypes.h"
#include "registrymonitor/RegistryEvent.h"

// The name the driver is loaded under.
#define QUORVEL_REGISTRY_DRIVER_NAME "QuorvelRegistryMonitor"

// Pool tag of every block the driver takes: bytes "E", "R", "p", 0.
#define REGISTRY_MONITOR_POOL_TAG 0x00705245u

// Purge timer period, and the time rules in local seconds: a notification is
// recorded only while the last poll is at most REGISTRY_ADMIT_MAX_GAP seconds
// old, and the purge empties the queue once the last poll is more than
// REGISTRY_PURGE_MAX_GAP seconds old.
#define REGISTRY_PURGE_PERIOD_MS 15000
#define REGISTRY_ADMIT_MAX_GAP 10u
#define REGISTRY_PURGE_MAX_GAP 15u

// Every debug line of the driver starts with this.
#define REGISTRY_MONITOR_PREFIX "QuorvelRegistryMonitor: "

struct _DRIVER_OBJECT;

// Load and unload.
NTSTATUS NTAPI RegistryDriverEntry(struct _DRIVER_OBJECT* DriverObject,
                                   PUNICODE_STRING RegistryPath);
VOID NTAPI RegistryMonitorUnload(struct _DRIVER_OBJECT* DriverObject);
