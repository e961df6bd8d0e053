// The process manager of the user-mode kernel: processes with identifiers,
// parents and image file names in the kernel's form
// ("\Device\HarddiskVolume2\Windows\System32\notepad.exe").
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/sim/sim.h"

namespace sim::ps {

// Start a process. The notify routines run in the calling thread, with the
// calling thread's process as the creator, while the new process exists.
// processId 0 picks the next free identifier (a multiple of 4).
ULONG CreateProcess(ULONG parentId, std::u16string_view imageFileName, ULONG processId = 0);
// End a process: the notify routines run in the calling thread while the
// process object still exists; the object goes when its last reference does.
NTSTATUS ExitProcess(ULONG processId);
bool ProcessExists(ULONG processId);
// Change a live process's image name (e.g. between the two passes of a query).
void SetImageFileName(ULONG processId, std::u16string_view imageFileName);
// Runs at the start of every ZwQueryInformationProcess call, with the process
// and the length the caller offered.
void SetQueryHook(std::function<void(ULONG processId, ULONG length)> hook);

}  // namespace sim::ps
