// The process manager's seams: the call of the notify routines, what the
// unload check asks of them, the query drivers reach by name, and reset. Its
// own parts share processes/table.h.
#pragma once

#include <cstddef>

#include "platform/sim/kernel_internal.h"

namespace sim::detail {

// Calls every registered process notify routine in the calling thread.
void CallProcessNotifyRoutines(HANDLE parentId, HANDLE processId, BOOLEAN create);

size_t NotifyRoutinesOf(DriverRecord* driver);
void RemoveNotifyRoutinesOf(DriverRecord* driver);

void ResetNotifyRoutines();
void ResetProcesses();

// The process manager's query routine; drivers reach it only through
// MmGetSystemRoutineAddress(u"ZwQueryInformationProcess").
NTSTATUS NTAPI ZwQueryInformationProcess(HANDLE processHandle, ULONG informationClass,
                                         PVOID information, ULONG informationLength,
                                         PULONG returnLength);

}  // namespace sim::detail
