// MmGetSystemRoutineAddress: the kernel's exports by name (the HAL's spin-lock
// routines included, as the real lookup searches both images), and the
// routines that tests hide from it.
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "platform/sim/objects/internal.h"
#include "platform/sim/processes/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

// QV_EXPORT(ZwClose) expands to the pair of u"ZwClose" and the routine's address, so name and
// pointer cannot drift apart. The argument must be a plain identifier: a qualifier would end up in
// the string, which is why the entry written with detail:: is spelled out by hand.
#define QV_EXPORT(routine) \
    { u## #routine, reinterpret_cast<void*>(&routine) }

// Built on the first call, which the language makes thread-safe, and not modified afterwards, so
// lookups need no lock. It is never deleted and stays usable during static destruction.
const std::unordered_map<std::u16string, void*>& Exports() {
    static const auto* exports = new std::unordered_map<std::u16string, void*>{
        QV_EXPORT(DbgPrint),
        QV_EXPORT(IoCreateDevice),
        QV_EXPORT(IoDeleteDevice),
        QV_EXPORT(IoCreateSymbolicLink),
        QV_EXPORT(IoDeleteSymbolicLink),
        QV_EXPORT(IofCompleteRequest),
        QV_EXPORT(IoCreateNotificationEvent),
        QV_EXPORT(CmRegisterCallback),
        QV_EXPORT(CmUnRegisterCallback),
        QV_EXPORT(PsSetCreateProcessNotifyRoutine),
        QV_EXPORT(PsGetCurrentProcessId),
        QV_EXPORT(PsLookupProcessByProcessId),
        QV_EXPORT(ObOpenObjectByPointer),
        QV_EXPORT(ObQueryNameString),
        QV_EXPORT(ObfDereferenceObject),
        QV_EXPORT(ZwClose),
        QV_EXPORT(ZwSetSecurityObject),
        {u"ZwQueryInformationProcess", reinterpret_cast<void*>(&detail::ZwQueryInformationProcess)},
        QV_EXPORT(MmGetSystemRoutineAddress),
        QV_EXPORT(MmIsAddressValid),
        QV_EXPORT(ProbeForWrite),
        QV_EXPORT(ExAllocatePoolWithTag),
        QV_EXPORT(ExFreePoolWithTag),
        QV_EXPORT(ExfInterlockedInsertHeadList),
        QV_EXPORT(ExfInterlockedInsertTailList),
        QV_EXPORT(ExfInterlockedRemoveHeadList),
        QV_EXPORT(ExRaiseStatus),
        QV_EXPORT(ExSystemTimeToLocalTime),
        QV_EXPORT(KfAcquireSpinLock),
        QV_EXPORT(KfReleaseSpinLock),
        QV_EXPORT(KeInitializeDpc),
        QV_EXPORT(KeFlushQueuedDpcs),
        QV_EXPORT(KeInitializeTimer),
        QV_EXPORT(KeSetTimerEx),
        QV_EXPORT(KeCancelTimer),
        QV_EXPORT(KeSetEvent),
        QV_EXPORT(KeClearEvent),
        QV_EXPORT(KeQuerySystemTime),
        QV_EXPORT(RtlInitUnicodeString),
        QV_EXPORT(RtlCopyUnicodeString),
        QV_EXPORT(RtlTimeToTimeFields),
        QV_EXPORT(RtlTimeToSecondsSince1970),
        QV_EXPORT(RtlCreateSecurityDescriptor),
        QV_EXPORT(RtlSetDaclSecurityDescriptor),
        QV_EXPORT(RtlCreateAcl),
        QV_EXPORT(RtlAddAccessAllowedAce),
        QV_EXPORT(RtlLengthSid),
    };
    return *exports;
}

#undef QV_EXPORT

// Lock guards both containers. A name may be in both at once, and hiding then wins over the
// replacement.
struct Hidden {
    std::mutex Lock;
    // The transparent comparison lets find take a string view without building a string first.
    std::set<std::u16string, std::less<>> Names;
    // Routines a test answers itself, by name.
    std::unordered_map<std::u16string, void*> Replaced;
};

// Returns the shared state unlocked; callers take Lock before touching either container.
Hidden& HiddenRoutines() {
    static Hidden* hidden = new Hidden;
    return *hidden;
}

}  // namespace

// Both containers are emptied under one lock, so a concurrent lookup cannot see names unhidden
// while old replacements are still in place.
void ResetHiddenRoutines() {
    std::lock_guard lock(HiddenRoutines().Lock);
    HiddenRoutines().Names.clear();
    HiddenRoutines().Replaced.clear();
}

// A null routine removes the replacement and brings back the table's entry, if there is one. The
// name need not be in the table: lookups consult replacements first, so this can also add a
// routine.
void ReplaceSystemRoutine(std::u16string_view name, void* routine) {
    Hidden& routines = HiddenRoutines();
    std::lock_guard lock(routines.Lock);
    if (routine == nullptr) {
        routines.Replaced.erase(std::u16string(name));
    } else {
        routines.Replaced[std::u16string(name)] = routine;
    }
}

}  // namespace sim::detail

namespace sim {

// Hiding a name twice has no further effect, and one call with false undoes it. Unhiding a name
// that is not hidden does nothing, and a replacement set for the name survives both.
void HideSystemRoutine(std::u16string_view name, bool hidden) {
    detail::Hidden& routines = detail::HiddenRoutines();
    std::lock_guard lock(routines.Lock);
    if (hidden) {
        routines.Names.emplace(name);
    } else if (auto found = routines.Names.find(name); found != routines.Names.end()) {
        routines.Names.erase(found);
    }
}

}  // namespace sim

// Export names are matched exactly, case included.
PVOID NTAPI MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    using namespace sim::detail;
    RequireDocumentedIrql("MmGetSystemRoutineAddress");
    const std::u16string name(ViewOf(SystemRoutineName));
    {
        Hidden& routines = HiddenRoutines();
        std::lock_guard lock(routines.Lock);
        // Hidden names are tested first, so a routine that is both hidden and replaced is reported
        // as absent.
        if (routines.Names.count(name) != 0) return nullptr;
        if (auto replaced = routines.Replaced.find(name); replaced != routines.Replaced.end()) {
            return replaced->second;
        }
    }
    // The lock is already released here, as the table is constant. An unknown name yields null.
    auto found = Exports().find(name);
    return found == Exports().end() ? nullptr : found->second;
}
