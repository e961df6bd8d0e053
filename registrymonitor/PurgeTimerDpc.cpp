// The purge: at each expiry of the periodic timer, a queue whose client has
// not polled for more than 15 seconds is thrown away. Runs at dispatch level.
#include "registrymonitor/RegistryMonitor.h"

VOID NTAPI PurgeTimerDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                         PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    RegistryMonitorExtension* Extension = (RegistryMonitorExtension*)DeferredContext;
    // The poll time first, the clock second, as in the gate: a poll racing
    // this expiry must not make the queue of a live client look stale.
    const ULONG LastPoll = LoadLastPollTime(Extension);
    const ULONG Gap = CurrentLocalSeconds() - LastPoll;
    if (Gap <= REGISTRY_PURGE_MAX_GAP) {
        return;
    }
    DbgPrint(REGISTRY_MONITOR_PREFIX
             "WARNING Userspace IOCTL timeout, clearing old queued registry events\n");
    EmptyRegistryQueue(Extension);
}
