// The object manager's seams: the object header, registration and references,
// the namespace, handles, and the access a kernel-mode open grants. Object
// security (security.h) builds on these; nothing here depends on it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/kernel_internal.h"

namespace sim::detail {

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

// Handles. A kernel handle goes into the kernel's table; a kernel routine's
// other handles into the table of the process the thread runs in; the client
// side's into the client's, which every process reaches. Handles taken while
// a driver runs count against that driver, wherever they are; the client's
// against nobody. A handle holds a reference.
enum class HandleTable { Kernel, Process, Client };
HANDLE CreateHandle(ObjectHeader* object, ACCESS_MASK granted, HandleTable table);
// As a caller in the current process closes and looks up: a kernel handle in
// the kernel's table, any other in the current process's or the client's.
// STATUS_INVALID_HANDLE or null when it is not open there.
NTSTATUS CloseHandle(HANDLE handle);
ObjectHeader* ReferenceHandle(HANDLE handle, ACCESS_MASK* granted);
// As a user-mode thread of that process opens and closes: in its table,
// counted against nobody; a kernel handle is out of its reach.
HANDLE CreateClientHandle(ULONG processId, ObjectHeader* object, ACCESS_MASK granted);
NTSTATUS CloseClientHandle(ULONG processId, HANDLE handle);

// ---------------------------------------------------------------- references

// Holds the object manager keeps for itself (a name, a handle, the creation
// reference): counted against no driver. ReferenceObject and
// DereferenceObject are the counted ones that drivers' calls lead to.
void AddReference(ObjectHeader* object);
void ReleaseReference(ObjectHeader* object);

// Calls visit for every live object, under the object table's locks: visit
// must not reference, dereference or register objects.
void ForEachObject(const std::function<void(ObjectHeader*)>& visit);
// The driver is going away: objects it created no longer name it.
void ForgetCreator(DriverRecord* driver);
void ResetObjectCounters();

// ---------------------------------------------------------------- namespace

// A namespace name split into its lookup key (canonical directory, upper-case
// leaf) and the name objects report (canonical directory, leaf as given).
struct ParsedName {
    std::u16string Key;
    std::u16string Display;
};
NTSTATUS ParseName(std::u16string_view name, ParsedName* parsed);

// The characters of a counted string; empty for a null string or buffer.
std::u16string_view ViewOf(const UNICODE_STRING* string);

// The object a name leads to, with an uncounted reference, or null and the
// status of the failed lookup.
ObjectHeader* ReferenceName(std::u16string_view name, NTSTATUS* status);
// Removes the name only if it still leads to that object.
bool RemoveNameIf(std::u16string_view name, const ObjectHeader* object);

struct NamedObject {
    std::u16string Name;
    ObjectKind Kind;
};
// Permanent named objects (links, not devices) that a driver created.
std::vector<NamedObject> PermanentNamesCreatedBy(DriverRecord* driver);
void ResetNamespace();

// Serialises opening a temporary object by name against its last handle
// closing, so an open never finds a name that is about to go.
std::mutex& TemporaryObjectLock();

// ---------------------------------------------------------------- handles

bool IsKernelHandle(HANDLE handle);
// Handles of kernel-mode callers (drivers, and kernel handles of anyone)
// opened and closed since the last reset.
void HandleCounters(int64_t* opened, int64_t* closed);

struct HandleInfo {
    HANDLE Handle;
    ObjectKind Kind;
    std::u16string Name;
    bool Kernel;      // in the kernel's table
    ULONG ProcessId;  // the process whose table it is in, or that opened it
};
std::vector<HandleInfo> HandlesOwnedBy(DriverRecord* driver);
void CloseHandlesOwnedBy(DriverRecord* driver);
void ResetHandles();

// ---------------------------------------------------------------- access

// What a kernel-mode open (ObOpenObjectByPointer) of an object of that kind
// is granted: no token is checked, generic rights are mapped to the kind's
// own and MAXIMUM_ALLOWED becomes all of them. Implemented by security.
ACCESS_MASK KernelOpenAccess(ObjectKind kind, ACCESS_MASK desired);

// ---------------------------------------------------------------- links

// Follows symbolic links from a name ("\\.\X" is read as "\??\X") to the
// object it finally names, referenced (uncounted), or null with the status
// of the failed lookup; STATUS_OBJECT_PATH_NOT_FOUND for a loop.
ObjectHeader* ResolveLinks(std::u16string_view path, NTSTATUS* status);

// ---------------------------------------------------------------- lifetime

// The object half of ResetKernel: handles, names, counters.
void ResetObjects();

// ---------------------------------------------------------------- text

const char* KindName(ObjectKind kind);
// UTF-16 to UTF-8, for messages.
std::string Narrow(std::u16string_view text);

}  // namespace sim::detail
