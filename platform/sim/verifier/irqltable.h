// The highest IRQL at which each kernel routine may be called, as its page in
// the platform's documentation gives it ("Requirements: IRQL"), written once.
// Every routine of the boundary that reaches the kernel has an entry, those
// documented for any level too; a few routines have a second, stricter entry
// for one way of calling them. Inline routines of platform/kernel.h and the
// safe counted-string routines are compiled into the driver: no call of
// theirs reaches the kernel, so they have none.
#pragma once

#include <string_view>

#include "platform/kernel.h"

namespace sim::detail {

struct IrqlRule {
    std::string_view Routine;
    KIRQL Highest;
    std::string_view Source;  // the documentation the level comes from
};

// "IRQL <= DIRQL": the device levels end below PROFILE_LEVEL (27 on x86).
inline constexpr KIRQL kHighestDeviceIrql = 26;

inline constexpr IrqlRule kIrqlTable[] = {
    // Debug output.
    {"DbgPrint", kHighestDeviceIrql, "DbgPrint (wdm.h): IRQL <= DIRQL"},
    {"DbgPrint (Unicode conversion)", PASSIVE_LEVEL,
     "DbgPrint (wdm.h), Remarks: %C, %S, %lc, %ls, %wc, %ws and %wZ only at PASSIVE_LEVEL"},
    // I/O manager.
    {"IoCreateDevice", APC_LEVEL, "IoCreateDevice (wdm.h): <= APC_LEVEL"},
    {"IoDeleteDevice", APC_LEVEL, "IoDeleteDevice (wdm.h): <= APC_LEVEL"},
    {"IoCreateSymbolicLink", PASSIVE_LEVEL, "IoCreateSymbolicLink (wdm.h): PASSIVE_LEVEL"},
    {"IoDeleteSymbolicLink", PASSIVE_LEVEL, "IoDeleteSymbolicLink (wdm.h): PASSIVE_LEVEL"},
    {"IofCompleteRequest", DISPATCH_LEVEL, "IoCompleteRequest (wdm.h): <= DISPATCH_LEVEL"},
    {"IoCreateNotificationEvent", PASSIVE_LEVEL,
     "IoCreateNotificationEvent (wdm.h): PASSIVE_LEVEL"},
    // Configuration manager.
    {"CmRegisterCallback", APC_LEVEL, "CmRegisterCallback (wdm.h): <= APC_LEVEL"},
    {"CmUnRegisterCallback", APC_LEVEL, "CmUnRegisterCallback (wdm.h): <= APC_LEVEL"},
    // Process manager.
    {"PsSetCreateProcessNotifyRoutine", PASSIVE_LEVEL,
     "PsSetCreateProcessNotifyRoutine (ntddk.h): PASSIVE_LEVEL"},
    {"PsGetCurrentProcessId", HIGH_LEVEL, "PsGetCurrentProcessId (ntddk.h): Any level"},
    {"PsLookupProcessByProcessId", APC_LEVEL, "PsLookupProcessByProcessId (ntifs.h): <= APC_LEVEL"},
    {"ZwQueryInformationProcess", PASSIVE_LEVEL,
     "ZwQueryInformationProcess (ntddk.h): PASSIVE_LEVEL"},
    // Object manager.
    {"ObOpenObjectByPointer", APC_LEVEL, "ObOpenObjectByPointer (ntifs.h): <= APC_LEVEL"},
    {"ObQueryNameString", APC_LEVEL, "ObQueryNameString (ntifs.h): < DISPATCH_LEVEL"},
    {"ObfDereferenceObject", DISPATCH_LEVEL, "ObDereferenceObject (wdm.h): <= DISPATCH_LEVEL"},
    {"ZwClose", PASSIVE_LEVEL, "ZwClose (wdm.h): PASSIVE_LEVEL"},
    {"ZwSetSecurityObject", PASSIVE_LEVEL, "ZwSetSecurityObject (ntifs.h): PASSIVE_LEVEL"},
    // Memory manager.
    {"MmGetSystemRoutineAddress", PASSIVE_LEVEL,
     "MmGetSystemRoutineAddress (wdm.h): PASSIVE_LEVEL"},
    {"MmIsAddressValid", DISPATCH_LEVEL, "MmIsAddressValid (ntddk.h): <= DISPATCH_LEVEL"},
    {"ProbeForWrite", APC_LEVEL, "ProbeForWrite (wdm.h): <= APC_LEVEL"},
    // Executive.
    {"ExAllocatePoolWithTag", DISPATCH_LEVEL, "ExAllocatePoolWithTag (wdm.h): <= DISPATCH_LEVEL"},
    {"ExAllocatePoolWithTag (paged pool)", APC_LEVEL,
     "ExAllocatePoolWithTag (wdm.h), Remarks: paged pool only at <= APC_LEVEL"},
    {"ExFreePoolWithTag", DISPATCH_LEVEL, "ExFreePoolWithTag (wdm.h): <= DISPATCH_LEVEL"},
    {"ExFreePoolWithTag (paged pool)", APC_LEVEL,
     "ExFreePoolWithTag (wdm.h), Remarks: a block of paged pool only at <= APC_LEVEL"},
    {"ExfInterlockedInsertHeadList", HIGH_LEVEL, "ExInterlockedInsertHeadList (wdm.h): Any level"},
    {"ExfInterlockedInsertTailList", HIGH_LEVEL, "ExInterlockedInsertTailList (wdm.h): Any level"},
    {"ExfInterlockedRemoveHeadList", HIGH_LEVEL, "ExInterlockedRemoveHeadList (wdm.h): Any level"},
    {"ExRaiseStatus", APC_LEVEL, "ExRaiseStatus (wdm.h): <= APC_LEVEL"},
    {"ExSystemTimeToLocalTime", HIGH_LEVEL, "ExSystemTimeToLocalTime (wdm.h): Any level"},
    // Kernel.
    {"KfAcquireSpinLock", DISPATCH_LEVEL, "KeAcquireSpinLock (wdm.h): <= DISPATCH_LEVEL"},
    {"KfReleaseSpinLock", DISPATCH_LEVEL, "KeReleaseSpinLock (wdm.h): DISPATCH_LEVEL"},
    {"KeInitializeDpc", HIGH_LEVEL, "KeInitializeDpc (wdm.h): Any level"},
    {"KeFlushQueuedDpcs", PASSIVE_LEVEL, "KeFlushQueuedDpcs (wdm.h): PASSIVE_LEVEL"},
    {"KeInitializeTimer", DISPATCH_LEVEL, "KeInitializeTimer (wdm.h): <= DISPATCH_LEVEL"},
    {"KeSetTimerEx", DISPATCH_LEVEL, "KeSetTimerEx (wdm.h): <= DISPATCH_LEVEL"},
    {"KeCancelTimer", DISPATCH_LEVEL, "KeCancelTimer (wdm.h): <= DISPATCH_LEVEL"},
    {"KeSetEvent", DISPATCH_LEVEL, "KeSetEvent (wdm.h): <= DISPATCH_LEVEL"},
    {"KeSetEvent (Wait TRUE)", APC_LEVEL,
     "KeSetEvent (wdm.h), Remarks: with Wait TRUE only at <= APC_LEVEL"},
    {"KeClearEvent", DISPATCH_LEVEL, "KeClearEvent (wdm.h): <= DISPATCH_LEVEL"},
    {"KeQuerySystemTime", HIGH_LEVEL, "KeQuerySystemTime (wdm.h): Any level"},
    // Run-time library.
    {"RtlInitUnicodeString", DISPATCH_LEVEL,
     "RtlInitUnicodeString (wdm.h), as WdmlibRtlInitUnicodeStringEx (wdmsec.h), Remarks: "
     "<= DISPATCH_LEVEL with a resident destination"},
    {"RtlCopyUnicodeString", HIGH_LEVEL, "RtlCopyUnicodeString (wdm.h): Any level"},
    {"RtlTimeToTimeFields", HIGH_LEVEL, "RtlTimeToTimeFields (wdm.h): Any level"},
    {"RtlTimeToSecondsSince1970", APC_LEVEL,
     "RtlTimeToSecondsSince1970 (ntifs.h): < DISPATCH_LEVEL"},
    {"RtlCreateSecurityDescriptor", PASSIVE_LEVEL,
     "RtlCreateSecurityDescriptor (wdm.h): PASSIVE_LEVEL"},
    {"RtlSetDaclSecurityDescriptor", PASSIVE_LEVEL,
     "RtlSetDaclSecurityDescriptor (wdm.h): PASSIVE_LEVEL"},
    {"RtlCreateAcl", APC_LEVEL, "RtlCreateAcl (ntifs.h): <= APC_LEVEL"},
    {"RtlAddAccessAllowedAce", APC_LEVEL, "RtlAddAccessAllowedAce (ntifs.h): < DISPATCH_LEVEL"},
    {"RtlLengthSid", APC_LEVEL, "RtlLengthSid (ntifs.h): <= APC_LEVEL"},
    // Foreign memory and the guard (platform/guard.h), the boundary's own:
    // foreign memory may be pageable, and a page fault above APC_LEVEL is a
    // bug check; structured exception handling works at any level.
    {"ForeignRead", APC_LEVEL, "guard.h: pageable memory is touched only at <= APC_LEVEL"},
    {"ForeignWrite", APC_LEVEL, "guard.h: pageable memory is touched only at <= APC_LEVEL"},
    {"GuardPush", HIGH_LEVEL, "guard.h: a __try block, at any level"},
    {"GuardPop", HIGH_LEVEL, "guard.h: a __try block, at any level"},
};

// A routine of the table, looked up when the kernel is compiled: a name the
// table lacks does not build, and a check costs no search at run time.
class IrqlRoutine {
public:
    consteval IrqlRoutine(const char* routine) : rule_(&Find(routine)) {}
    const IrqlRule& Rule() const { return *rule_; }

private:
    static consteval const IrqlRule& Find(std::string_view routine) {
        for (const IrqlRule& rule : kIrqlTable) {
            if (rule.Routine == routine) return rule;
        }
        throw "routine missing from the IRQL table";
    }
    const IrqlRule* rule_;
};

}  // namespace sim::detail
