// The user-mode kernel: what tests, tools and benchmarks use to drive it.
//
// The kernel routines themselves (IoCreateDevice, ExAllocatePoolWithTag ...)
// are declared in platform/kernel.h and implemented here with the real
// kernel's behaviour; this header adds the controls a test needs: the virtual
// clock, fault injection, the client side of the I/O manager, the driver
// loader and the verifier.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/CivilTime.h"
#include "platform/kernel.h"

namespace sim {

// ---------------------------------------------------------------- lifetime

// Back to a fresh kernel: virtual clock at kDefaultSystemTime, bias 0, no pool
// faults, no hooks, empty debug log, no hidden routines. Drivers must have been
// unloaded first (the verifier stops otherwise).
void ResetKernel();

// ---------------------------------------------------------------- verifier

// Stops the process with "VERIFIER STOP: <rule>: <detail>" on stderr. Every
// broken kernel rule ends here; tests observe it with death tests.
[[noreturn]] void VerifierStop(const char* rule, const std::string& detail);

// Stops the process with "BUGCHECK 0x<code>" and the parameters on stderr.
[[noreturn]] void BugCheck(ULONG code, ULONG_PTR p1 = 0, ULONG_PTR p2 = 0, ULONG_PTR p3 = 0,
                           ULONG_PTR p4 = 0);

// ---------------------------------------------------------------- pool

struct PoolUsage {
    int64_t Blocks = 0;
    int64_t Bytes = 0;  // bytes asked for by the callers
};
PoolUsage PoolUsageForTag(ULONG tag);
PoolUsage PoolUsageTotal();
// Bytes the pool itself keeps per block, beside the caller's bytes.
size_t PoolBlockOverhead();
// Successful allocations since the kernel started (for per-operation counts).
uint64_t PoolAllocationCount();

// The non-paged pool's size: a request that would take the bytes in use
// (callers' bytes) beyond it fails, as an exhausted pool fails it. 256 MiB,
// the 32-bit kernel's largest, until changed; back to that at
// PoolClearFaults and ResetKernel.
void SetNonPagedPoolLimit(int64_t bytes);
int64_t NonPagedPoolLimit();
int64_t NonPagedPoolBytes();

// Fault injection. Each rule holds until PoolClearFaults (or ResetKernel).
void PoolFailNth(uint64_t n);    // the n-th allocation from now fails (1 = the next one)
void PoolFailTag(ULONG tag);     // every allocation with this tag fails
void PoolFailSize(SIZE_T size);  // every allocation of exactly this many bytes fails
void PoolFailWhen(std::function<bool(POOL_TYPE, SIZE_T, ULONG)> predicate);
// One request as fault injection sees it: with the call site that made it,
// so that a test can fail one site's requests and no other's.
struct PoolRequest {
    POOL_TYPE Type = NonPagedPool;
    SIZE_T Size = 0;
    ULONG Tag = 0;
    const void* Caller = nullptr;  // the return address into the routine that asked
    std::u16string_view Driver;    // the driver whose routine asked; empty: none
};
// Sees every request, before the other rules (so it can count them all) and
// fails those it answers true for.
void PoolFailRequestWhen(std::function<bool(const PoolRequest&)> predicate);
void PoolClearFaults();
// New blocks are filled with 0xA5 and freed ones with 0xDD (the first 4 KiB
// of each), so that code relying on zeroed or stale pool shows up. Off, the
// pool still counts and checks every block but leaves its bytes as the host
// gives them: for timing the drivers without the fill. A mode of the
// process, default on; ResetKernel leaves it as it is.
void SetPoolFill(bool fill);
bool PoolFill();

// ---------------------------------------------------------------- clock

constexpr LONGLONG kTicksPerMillisecond = quorvel::base::kTicksPerMillisecond;
constexpr LONGLONG kTicksPerSecond = quorvel::base::kTicksPerSecond;

// System time (100-ns units since 1601-01-01, UTC) of a UTC calendar moment.
LONGLONG SystemTimeFromUtc(int year, int month, int day, int hour = 0, int minute = 0,
                           int second = 0, int millisecond = 0);
// 2026-03-01 12:00:00 UTC: where the virtual clock stands after ResetKernel.
extern const LONGLONG kDefaultSystemTime;

// Virtual time (the default): moves only when a test moves it.
void ClockUseVirtual(LONGLONG systemTime);
// Follow the host's clock from the current virtual reading on (demos, stress).
void ClockFollowHost();
bool ClockIsVirtual();
LONGLONG ClockNow();  // the system time KeQuerySystemTime would report

// Move virtual time forward. Timers run on the kernel's interrupt time, which
// moves with it: every expiry on the way fires in order, and its DPC runs on
// the kernel's DPC thread and finishes before time moves past it.
void ClockAdvance(LONGLONG ticks);
inline void ClockAdvanceMs(LONGLONG ms) { ClockAdvance(ms * kTicksPerMillisecond); }
inline void ClockAdvanceSeconds(LONGLONG s) { ClockAdvance(s * kTicksPerSecond); }
// Set the system time, forward or back, as an administrator would: timers,
// which run on interrupt time, are not affected.
void ClockSetSystemTime(LONGLONG systemTime);

// Local time = system time - bias, as the kernel keeps it (a zone east of
// UTC has a negative bias). A daylight-saving start is a bias change of -1 h.
void SetTimeZoneBias(LONGLONG biasTicks);
LONGLONG TimeZoneBias();

// Runs inside every KeQuerySystemTime, after the time has been read and before
// it is returned: lets a test put an event between two clock readings.
void SetClockReadHook(std::function<void()> hook);

// ---------------------------------------------------------------- DPCs

// Returns once no DPC is queued or running.
void WaitForDpcs();

// ---------------------------------------------------------------- debug output

// Every complete DbgPrint line so far, without its trailing line feed.
std::vector<std::string> DebugLines();
void ClearDebugLines();
// Also write each line to stderr as it is printed.
void SetDebugEcho(bool on);

// ---------------------------------------------------------------- user memory

constexpr size_t kPageSize = 4096;

enum class PageAccess { ReadWrite, ReadOnly, NoAccess };

// Client memory: page-aligned, zero-filled, read-write blocks inside the user
// address range that ProbeForWrite accepts. Everything else (stack, heap,
// pool) is kernel memory to the probe.
void* UserAlloc(size_t bytes);
void UserFree(void* address);
// Change the access of the pages covering [address, address + bytes).
void UserProtect(void* address, size_t bytes, PageAccess access);
bool IsUserRange(const void* address, size_t bytes);

// ---------------------------------------------------------------- threads and processes

// The process the calling thread runs in (PsGetCurrentProcessId); 4, the
// System process, for a thread that never attached.
ULONG CurrentProcessId();
void SetCurrentProcessId(ULONG processId);

// Attaches the calling thread to a process for the lifetime of the object.
class AttachToProcess {
public:
    explicit AttachToProcess(ULONG processId) : previous_(CurrentProcessId()) {
        SetCurrentProcessId(processId);
    }
    ~AttachToProcess() { SetCurrentProcessId(previous_); }
    AttachToProcess(const AttachToProcess&) = delete;
    AttachToProcess& operator=(const AttachToProcess&) = delete;

private:
    ULONG previous_;
};

// ---------------------------------------------------------------- client side

// Who opens: the token's user and groups decide what a DACL grants.
enum class Token { System, Administrator, User };

// Open a device by any of its names: "\DosDevices\X", "\??\X", "\Device\X".
// The object manager checks the device's security against the token, then
// the create request reaches the driver. The handle belongs to the client.
NTSTATUS ClientOpen(std::u16string_view path, ACCESS_MASK desiredAccess, Token token,
                    HANDLE* handle);
// A device-control request in the calling thread. The I/O manager checks the
// code's required access against the handle's granted access first. For
// METHOD_NEITHER the addresses and lengths reach the driver untouched.
NTSTATUS ClientDeviceIoControl(HANDLE handle, ULONG controlCode, void* input, ULONG inputLength,
                               void* output, ULONG outputLength, ULONG_PTR* information);
NTSTATUS ClientClose(HANDLE handle);

// Open a named event ("\BaseNamedObjects\X") and wait on it, in host time.
NTSTATUS ClientOpenEvent(std::u16string_view name, HANDLE* handle);
// STATUS_SUCCESS when the event was signalled (or pulsed) during the wait,
// STATUS_TIMEOUT otherwise.
NTSTATUS ClientWaitEvent(HANDLE handle, uint32_t timeoutMs);
// Threads blocked in ClientWaitEvent on the event behind the handle right
// now: lets a test pulse only once its waiters really wait.
size_t ClientEventWaiters(HANDLE handle);
// The same wait in two halves, for a caller that itself makes what sets the
// event between them: from the first half on it counts as a waiter, so a
// pulse in between releases it. The second half waits, up to the timeout
// from then, and returns as ClientWaitEvent would. Every begun
// wait must be ended.
struct ClientEventWait {
    void* Event = nullptr;
    uint64_t Generation = 0;
    bool Signalled = false;
};
NTSTATUS ClientBeginWaitEvent(HANDLE handle, ClientEventWait* wait);
NTSTATUS ClientEndWaitEvent(ClientEventWait* wait, uint32_t timeoutMs);

// ---------------------------------------------------------------- driver loader

struct Driver;

// Creates the driver object and calls the entry routine in the calling
// thread. The driver record is returned whatever the status, so that the
// leftovers of a failed load can be checked with UnloadDriver.
NTSTATUS LoadDriver(PDRIVER_INITIALIZE entry, std::u16string_view name, Driver** driver);
PDRIVER_OBJECT DriverObjectOf(Driver* driver);
// Calls the unload routine (only if the load succeeded), then lists everything
// the driver left behind: pool of its own, devices, links, named objects,
// registered callbacks and notify routines, set timers, queued DPCs, open
// handles, unreleased references. Empty means clean. The record is freed.
std::vector<std::string> UnloadDriver(Driver* driver);

// Whether this build can run drivers from their kernel image files (the
// 32-bit x86 build only).
bool CanLoadDriverImages();
// Loads a driver from a PE32 kernel image (a .sys file): checks the file,
// maps its sections each with its own protection, relocates it, binds its
// imports to this kernel's routines, then calls its entry point as
// LoadDriver calls a compiled-in DriverEntry, with the same driver object.
// A refused image maps nothing: *driver stays null and *error names the
// cause (STATUS_INVALID_IMAGE_FORMAT, STATUS_IMAGE_CHECKSUM_MISMATCH,
// STATUS_PROCEDURE_NOT_FOUND for an import the kernel lacks). Otherwise the
// status is the entry's, and UnloadDriver unloads it, checks it and unmaps
// the image; anything of the kernel still pointing into the image is a
// leftover, and a driver with leftovers stays mapped.
NTSTATUS LoadDriverImage(const std::string& path, std::u16string_view name, Driver** driver,
                         std::string* error);

// ---------------------------------------------------------------- kernel objects

// Whether "\BaseNamedObjects" exists (it does from the start, as for a
// driver started by the service control manager; ResetKernel makes it exist
// again). Without it, as for a driver started with the system before the
// Windows subsystem has made the directory, no name can be created or found
// in it: STATUS_OBJECT_PATH_NOT_FOUND, and IoCreateNotificationEvent returns
// null.
void SetNamedObjectDirectoryExists(bool exists);

// Hide a routine from MmGetSystemRoutineAddress ("ZwQueryInformationProcess").
void HideSystemRoutine(std::u16string_view name, bool hidden);

struct ObjectCounters {
    int64_t HandlesOpened = 0;
    int64_t HandlesClosed = 0;
    int64_t ReferencesTaken = 0;
    int64_t ReferencesReleased = 0;
};
// Handles and references of kernel-mode callers since the kernel started.
ObjectCounters KernelObjectCounters();

size_t RegisteredRegistryCallbacks();
size_t RegisteredProcessNotifyRoutines();

// Make a kernel routine fail with the given status (IoCreateNotificationEvent
// returns null instead) until ClearRoutineFaults or ResetKernel; a status of
// STATUS_SUCCESS lifts the fault of that one routine. Routines that honour
// it: IoCreateDevice, IoCreateSymbolicLink, IoCreateNotificationEvent,
// CmRegisterCallback, PsSetCreateProcessNotifyRoutine (adding),
// ObOpenObjectByPointer, ZwSetSecurityObject.
void FailRoutine(std::string_view routine, NTSTATUS status);
void ClearRoutineFaults();

}  // namespace sim
