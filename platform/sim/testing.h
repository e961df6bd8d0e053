// What tests reach of the user-mode kernel's insides, beside sim.h: the IRQL
// of the calling thread, the verifier's table of IRQL limits, a call into a
// driver routine as the kernel makes it, the notifications delivered straight
// to the registered routines, the check the I/O manager makes before a device
// goes, and the process query that drivers find only by name.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/sim/sim.h"

namespace sim::test {

KIRQL CurrentIrql();
void SetCurrentIrql(KIRQL irql);

// Marks the kernel page of an address paged out (resident false) or back:
// MmIsAddressValid answers FALSE for it, as it does for pageable memory that
// is not in memory, though the bytes stay readable.
void SetPageResident(const void* address, bool resident);

// The verifier's IRQL table: each routine (or one way of calling it), the
// highest IRQL it may be called at, and the documentation that says so.
struct IrqlLimit {
    std::string Routine;
    KIRQL Highest;
    std::string Source;
};
std::vector<IrqlLimit> IrqlTable();

// Runs body as the kernel runs a driver's routine (for no driver in
// particular): on return the verifier checks that the routine gave back every
// spin lock and the IRQL it was entered at.
void RunAsDriverRoutine(const char* routine, const std::function<void()>& body);

// The registered registry callbacks, called in order in the calling thread
// with a crafted class and record; the first failure status or success. Not
// counted as a notification of the configuration manager.
NTSTATUS CallRegistryCallbacks(LONG notifyClass, PVOID argument);
// The registered process notify routines, called in the calling thread.
void CallProcessNotifyRoutines(HANDLE parentId, HANDLE processId, BOOLEAN create);

// Whether a set timer or a queued or running DPC lies in [begin, begin+bytes);
// what says which.
bool TimerOrDpcLivesIn(const void* begin, size_t bytes, std::string* what);

// The address MmGetSystemRoutineAddress(u"ZwQueryInformationProcess") answers.
void* QueryInformationProcessRoutine();

// Calls hook on every entry into a kernel routine, in the caller's thread, with
// the routine's name and the number of spin locks the caller holds; null
// removes it. The hook must outlive every call it can see.
void SetRoutineCallHook(std::function<void(std::string_view routine, unsigned spinLocksHeld)> hook);

// Makes MmGetSystemRoutineAddress answer `routine` for `name` (null restores
// the kernel's own) until ResetKernel: a routine that answers as a faulty or
// hostile kernel might.
void ReplaceSystemRoutine(std::u16string_view name, void* routine);

// Called in every ExFreePoolWithTag, in the freeing thread, before the block
// is poisoned: the block, the bytes it was asked for and its own tag (not
// the one the caller freed it with). Lets a test tell by which of a driver's
// paths each of its records went. Null removes it, as ResetKernel does.
using PoolFreeObserver = void (*)(const void* block, size_t bytes, ULONG tag);
void SetPoolFreeObserver(PoolFreeObserver observer);

// The routines kernel images may import, as the loader binds them: module,
// exported name, decorated name of the import definitions (Name@N, @Name@N,
// plain) and the routine.
struct ImageImportBinding {
    std::string Module;
    std::string Name;
    std::string Decorated;
    const void* Address;
};
std::vector<ImageImportBinding> ImageImportBindings();

}  // namespace sim::test
