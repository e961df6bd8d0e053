// Device security, compiled into each driver as a driver kit's helper would
// be: a control device that only SYSTEM and the Administrators group may open.
#pragma once

#include "platform/kernel.h"

// Gives a just-created device a DACL that grants all access to SYSTEM
// (S-1-5-18) and the Administrators group (S-1-5-32-544) and nobody else.
// Call it right after IoCreateDevice, before any name leads to the device,
// at passive level. The ACL is taken from non-paged pool with PoolTag and
// freed before return. On failure the status is that of the routine that
// failed, and *FailedRoutine (when given) names it; on success it is left
// unchanged.
NTSTATUS RestrictDeviceAccess(PDEVICE_OBJECT DeviceObject, ULONG PoolTag, PCSTR* FailedRoutine);
