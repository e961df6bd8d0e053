// The object manager's own seams: uncounted references, the namespace's
// parser, handle bookkeeping for the unload check, and reset.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/internal.h"

namespace sim::detail {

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
// Kernel handles opened and closed since the last reset.
void HandleCounters(int64_t* opened, int64_t* closed);

struct HandleInfo {
    HANDLE Handle;
    ObjectKind Kind;
    std::u16string Name;
};
std::vector<HandleInfo> HandlesOwnedBy(DriverRecord* driver);
void CloseHandlesOwnedBy(DriverRecord* driver);
void ResetHandles();

// ---------------------------------------------------------------- lifetime

// Names of the drivers loaded (or failed) and not yet unloaded.
std::vector<std::u16string> LiveDriverNames();
void ResetHiddenRoutines();

// ---------------------------------------------------------------- text

const char* KindName(ObjectKind kind);
// UTF-16 to UTF-8, for messages.
std::string Narrow(std::u16string_view text);

}  // namespace sim::detail
