// Compiled, not run: the boundary headers must build for the real 32-bit
// target (freestanding, structured exceptions) with their layout assertions.
#include "platform/kernel.h"
#include "platform/safestring.h"
#include "processmonitor/ProcessEvent.h"
#include "registrymonitor/RegistryEvent.h"

NTSTATUS ProbeInsideAGuard(PVOID Address) {
    volatile NTSTATUS Status = STATUS_SUCCESS;
    GUARD_TRY(Guard)
    ProbeForWrite(Address, 4, 4);
    GUARD_EXCEPT(Guard, Code)
    Status = Code;
    GUARD_END(Guard)
    return Status;
}
