// Seams between the parts of the user-mode kernel. Not for drivers, tests or
// tools: they use sim.h, registry.h and processes.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/executive/countlanes.h"
#include "platform/sim/sim.h"

namespace sim::detail {

// ---------------------------------------------------------------- drivers

// One loaded (or failed) driver. Every resource a driver takes is counted
// here, against the driver the calling thread was executing when it took it.
struct DriverRecord {
    std::u16string Name;
    DRIVER_OBJECT Object{};
    bool Loaded = false;
    // Changed by every allocation and free: laned, not one shared word.
    LanedCount PoolBlocks;
    LanedCount PoolBytes;
    std::atomic<int64_t> Handles{0};
    std::atomic<int64_t> References{0};
    std::atomic<int64_t> RegistryCallbacks{0};
    std::atomic<int64_t> NotifyRoutines{0};
    std::atomic<int64_t> SetTimers{0};
    std::atomic<int64_t> QueuedDpcs{0};
};

// The driver the calling thread is executing, or null in kernel or client code.
DriverRecord* CurrentDriver();

// Wraps every call from the kernel into a driver routine: the thread counts as
// executing in that driver, and on return the verifier checks that the routine
// gave back every spin lock and the IRQL it was entered at.
class DriverCall {
public:
    DriverCall(DriverRecord* driver, const char* routine);
    ~DriverCall();
    DriverCall(const DriverCall&) = delete;
    DriverCall& operator=(const DriverCall&) = delete;

private:
    DriverRecord* previous_;
    const char* routine_;
    KIRQL irql_;
    unsigned locks_;
};

// ---------------------------------------------------------------- IRQL and locks

KIRQL CurrentIrql();
void SetCurrentIrql(KIRQL irql);
unsigned SpinLocksHeld();

// Verifier checks for routines that may not run under a spin lock or above
// APC level (allocation, free, probe, copy to user memory, paged memory).
void RequireNoSpinLock(const char* routine);
void RequireIrqlAtMost(KIRQL level, const char* routine);

// ---------------------------------------------------------------- timers and DPCs

// Whether a set timer or a queued or running DPC lies in [begin, begin+bytes)
// (a device about to be deleted); what says which.
bool TimerOrDpcLivesIn(const void* begin, size_t bytes, std::string* what);
// After an unload that left timers set: stop them, so they fire no more.
void CancelTimersOf(DriverRecord* driver);
void ResetTimers();

// ---------------------------------------------------------------- objects

enum class ObjectKind { Device, SymbolicLink, Event, Key, Process, File };

// One access-allowed entry of a DACL: who, and what it grants.
struct AllowedAce {
    std::vector<uint8_t> Sid;  // binary SID
    ACCESS_MASK Mask = 0;
};

// The header of every kernel object. The pointer drivers see is Body(); the
// object manager maps it back to the header.
struct ObjectHeader {
    explicit ObjectHeader(ObjectKind kind) : Kind(kind) {}
    virtual ~ObjectHeader() = default;
    virtual PVOID Body() = 0;
    // The name ObQueryNameString reports; the namespace name by default.
    virtual std::u16string QueryName() const { return Name; }
    // A fault a test put on ObQueryNameString for this object. Pass 1 is a
    // call whose buffer cannot hold the name (the length probe), pass 2 one
    // whose buffer can. True: that call answers *status instead of its real
    // status (STATUS_SUCCESS included) and writes no name.
    virtual bool NameQueryFault(int pass, NTSTATUS* status) const {
        (void)pass;
        (void)status;
        return false;
    }

    const ObjectKind Kind;
    std::atomic<long> References{1};
    DriverRecord* Creator = nullptr;
    std::u16string Name;  // full namespace name, empty for unnamed objects
    // Guarded by the object manager's security lock (ZwSetSecurityObject
    // writes them while opens read them).
    bool HasDacl = false;
    std::vector<AllowedAce> Dacl;
    // Open handles. A temporary object (a named event) loses its name when
    // the last one closes; permanent ones (devices, links) keep it.
    std::atomic<long> HandleCount{0};
    bool Temporary = false;
};

// Live objects by body address. Registered objects are kept alive by their
// references; the last DereferenceObject deletes the header.
void RegisterObject(ObjectHeader* object);
ObjectHeader* LookupObject(const void* body);  // null when not a live object
void ReferenceObject(ObjectHeader* object);
void DereferenceObject(ObjectHeader* object);

// The namespace: "\Device\X", "\DosDevices\X" (also reached as "\??\X"),
// "\BaseNamedObjects\X", compared case-insensitively. Inserting takes a
// reference; removing drops it.
NTSTATUS InsertName(std::u16string_view name, ObjectHeader* object);
void RemoveName(std::u16string_view name);
ObjectHeader* LookupName(std::u16string_view name);  // not referenced

// Handles. Kernel handles (OBJ_KERNEL_HANDLE or taken by a driver) count
// against the current driver; client handles against nobody. A handle holds
// a reference.
HANDLE CreateHandle(ObjectHeader* object, ACCESS_MASK granted, bool kernel);
NTSTATUS CloseHandle(HANDLE handle);
// The object behind a handle, referenced, or null for a bad handle.
ObjectHeader* ReferenceHandle(HANDLE handle, ACCESS_MASK* granted);

// Faults a test put on kernel routines (sim::FailRoutine): true, with the
// status to fail with, when the routine named must fail now.
bool RoutineFault(const char* routine, NTSTATUS* status);

// ---------------------------------------------------------------- notifications

// Calls every registered registry callback, in registration order, in the
// calling thread; returns the first failure status or success. Unregistering
// waits for calls in progress.
NTSTATUS CallRegistryCallbacks(LONG notifyClass, PVOID argument);
// Calls every registered process notify routine in the calling thread.
void CallProcessNotifyRoutines(HANDLE parentId, HANDLE processId, BOOLEAN create);

// ---------------------------------------------------------------- lifetime

// Each part resets its own state; ResetKernel calls them all.
void ResetPool();
void ResetClock();
void ResetDebugOutput();
void ResetObjects();
void ResetRegistry();
void ResetProcesses();

// The process manager's query routine; drivers reach it only through
// MmGetSystemRoutineAddress(u"ZwQueryInformationProcess").
NTSTATUS NTAPI ZwQueryInformationProcess(HANDLE processHandle, ULONG informationClass,
                                         PVOID information, ULONG informationLength,
                                         PULONG returnLength);

}  // namespace sim::detail
