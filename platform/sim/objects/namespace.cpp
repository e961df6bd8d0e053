// The object namespace: three directories ("\Device", "\DosDevices" with its
// aliases "\??" and "\GLOBAL??", "\BaseNamedObjects"), names compared without
// regard to case, a reference held by every name. "\BaseNamedObjects" is made
// by the Windows subsystem, not the kernel: a driver started with the system
// may run before it exists.
#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "base/CaseFold.h"
#include "platform/sim/objects/internal.h"

namespace sim::detail {
namespace {

struct Directory {
    std::u16string_view Spelling;   // as a caller may write it
    std::u16string_view Canonical;  // as objects report it
};

constexpr Directory kDirectories[] = {
    {u"\\Device", u"\\Device"},
    {u"\\DosDevices", u"\\DosDevices"},
    {u"\\??", u"\\DosDevices"},
    {u"\\GLOBAL??", u"\\DosDevices"},
    {u"\\BaseNamedObjects", u"\\BaseNamedObjects"},
};

// Lock guards ByKey. Each entry owns one uncounted reference on its object, taken by InsertName
// and dropped by whichever of RemoveName, RemoveNameIf or ResetNamespace takes the entry out.
struct Namespace {
    std::shared_mutex Lock;
    std::unordered_map<std::u16string, ObjectHeader*> ByKey;
};

// Allocated once and never destroyed, so names can still be removed while the process exits.
Namespace& Names() {
    static Namespace* names = new Namespace;
    return *names;
}

constexpr std::u16string_view kNamedObjectDirectory = u"\\BaseNamedObjects";
// Atomic because ParseName reads it without the namespace lock. While it is false, inserts,
// lookups and removals under that directory all stop in ParseName; entries already in the map stay
// there.
std::atomic<bool> gNamedObjectDirectoryExists{true};

}  // namespace

// Length counts bytes, so 10 gives a view of 5 units, and no terminating NUL is needed. The view
// borrows the caller's buffer and must not outlive it.
std::u16string_view ViewOf(const UNICODE_STRING* string) {
    if (string == nullptr || string->Buffer == nullptr) return {};
    return std::u16string_view(string->Buffer, string->Length / sizeof(WCHAR));
}

NTSTATUS ParseName(std::u16string_view name, ParsedName* parsed) {
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    // The search starts at 1 to pass the leading backslash, so a bare "\Device" finds no second
    // one and is an invalid name rather than a missing path.
    const size_t split = name.find(u'\\', 1);
    if (split == std::u16string_view::npos) return STATUS_OBJECT_NAME_INVALID;
    const std::u16string_view directory = name.substr(0, split);
    const std::u16string_view leaf = name.substr(split + 1);
    const Directory* found = nullptr;
    for (const Directory& candidate : kDirectories) {
        if (quorvel::base::EqualsIgnoreCase(directory, candidate.Spelling)) found = &candidate;
    }
    if (found == nullptr) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (found->Canonical == kNamedObjectDirectory && !gNamedObjectDirectoryExists) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (leaf.empty()) return STATUS_OBJECT_NAME_INVALID;
    // No directory has sub-directories.
    if (leaf.find(u'\\') != std::u16string_view::npos) return STATUS_OBJECT_PATH_NOT_FOUND;
    parsed->Display = std::u16string(found->Canonical) + u'\\' + std::u16string(leaf);
    parsed->Key = quorvel::base::FoldCase(parsed->Display);
    return STATUS_SUCCESS;
}

// Gives the map its own reference; the caller keeps the one it holds. On a collision neither the
// object's count nor its Name changes.
NTSTATUS InsertName(std::u16string_view name, ObjectHeader* object) {
    ParsedName parsed;
    NTSTATUS status = ParseName(name, &parsed);
    if (!NT_SUCCESS(status)) return status;
    Namespace& names = Names();
    std::unique_lock lock(names.Lock);
    if (!names.ByKey.emplace(parsed.Key, object).second) return STATUS_OBJECT_NAME_COLLISION;
    // Done before the lock is let go: a thread removing the name at once would otherwise release a
    // reference not yet taken. Name is also set under it, because PermanentNamesCreatedBy reads
    // Name under the same lock.
    AddReference(object);
    object->Name = parsed.Display;
    return STATUS_SUCCESS;
}

void RemoveName(std::u16string_view name) {
    ParsedName parsed;
    if (!NT_SUCCESS(ParseName(name, &parsed))) return;
    ObjectHeader* object = nullptr;
    {
        Namespace& names = Names();
        std::unique_lock lock(names.Lock);
        auto found = names.ByKey.find(parsed.Key);
        if (found == names.ByKey.end()) return;
        object = found->second;
        names.ByKey.erase(found);
    }
    // Released after the lock is dropped, since this may be the last reference and a destructor
    // that used the namespace would block on the lock.
    ReleaseReference(object);
}

// The comparison and the erase share one exclusive lock, so a name that has since passed to
// another object is left alone. name may be a view of object->Name, as when the last handle
// closes, so it must not be read after the release.
bool RemoveNameIf(std::u16string_view name, const ObjectHeader* object) {
    ParsedName parsed;
    if (!NT_SUCCESS(ParseName(name, &parsed))) return false;
    ObjectHeader* removed = nullptr;
    {
        Namespace& names = Names();
        std::unique_lock lock(names.Lock);
        auto found = names.ByKey.find(parsed.Key);
        if (found == names.ByKey.end() || found->second != object) return false;
        removed = found->second;
        names.ByKey.erase(found);
    }
    ReleaseReference(removed);
    return true;
}

ObjectHeader* LookupName(std::u16string_view name) {
    ParsedName parsed;
    if (!NT_SUCCESS(ParseName(name, &parsed))) return nullptr;
    Namespace& names = Names();
    std::shared_lock lock(names.Lock);
    auto found = names.ByKey.find(parsed.Key);
    return found == names.ByKey.end() ? nullptr : found->second;
}

// The reference is taken under the shared lock: a remover needs the exclusive one, so the name's
// own reference still keeps the object alive at that moment.
ObjectHeader* ReferenceName(std::u16string_view name, NTSTATUS* status) {
    ParsedName parsed;
    *status = ParseName(name, &parsed);
    if (!NT_SUCCESS(*status)) return nullptr;
    Namespace& names = Names();
    std::shared_lock lock(names.Lock);
    auto found = names.ByKey.find(parsed.Key);
    if (found == names.ByKey.end()) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    AddReference(found->second);
    return found->second;
}

std::vector<NamedObject> PermanentNamesCreatedBy(DriverRecord* driver) {
    std::vector<NamedObject> named;
    Namespace& names = Names();
    std::shared_lock lock(names.Lock);
    for (auto& [key, object] : names.ByKey) {
        if (object->Creator == driver && !object->Temporary && object->Kind != ObjectKind::Device) {
            named.push_back({object->Name, object->Kind});
        }
    }
    return named;
}

// The map is swapped out under the lock and its references released after it, so destructors run
// with the namespace unlocked and already empty.
void ResetNamespace() {
    gNamedObjectDirectoryExists = true;
    std::unordered_map<std::u16string, ObjectHeader*> old;
    {
        Namespace& names = Names();
        std::unique_lock lock(names.Lock);
        old.swap(names.ByKey);
    }
    for (auto& [key, object] : old) ReleaseReference(object);
}

// Taken before the namespace lock: closing a last handle holds this one while RemoveNameIf takes
// the other. Taking them the other way round could deadlock.
std::mutex& TemporaryObjectLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

}  // namespace sim::detail

namespace sim {

void SetNamedObjectDirectoryExists(bool exists) { detail::gNamedObjectDirectoryExists = exists; }

}  // namespace sim
