// Private to the configuration manager (platform/sim/registry/): the
// in-memory key tree, the key objects that open key handles refer to, and the
// delivery of notifications to the registered callbacks.
//
// Locking: one reader-writer lock guards the shape of the tree (subkey maps,
// key names, the deleted mark); each key has its own lock for its values, so
// value traffic on different keys never meets. The tree lock is always taken
// before a key's value lock. No lock is held while a callback runs.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/sim/objects/internal.h"
#include "platform/sim/registry/registry.h"

namespace sim::reg::cm {

// Longest key name component the registry holds, in UTF-16 units.
constexpr size_t kMaxKeyNameUnits = 255;
// Longest string a UNICODE_STRING can count, in UTF-16 units.
constexpr size_t kMaxCountedUnits = 0x7FFF;
// What every key handle grants.
constexpr ACCESS_MASK kKeyAllAccess = 0xF003F;

// The form names are compared in: upper case, unit by unit.
std::u16string FoldName(std::u16string_view name);

struct KeyValue {
    std::u16string Name;
    ValueData Data;
};

struct KeyNode {
    KeyNode(std::u16string name, std::shared_ptr<KeyNode> parent, bool permanent)
        : Name(std::move(name)), Parent(std::move(parent)), Permanent(permanent) {}

    // Guarded by the tree lock.
    std::u16string Name;  // as created (or renamed)
    // By folded name, so that enumeration meets them in name order without
    // case; looked up by a view of the folded name, with no copy.
    std::map<std::u16string, std::shared_ptr<KeyNode>, std::less<>> Subkeys;
    // Written under the tree lock and the value lock together, so either
    // lock is enough to read it consistently.
    std::atomic<bool> Deleted{false};

    // Never changes. A deleted key keeps its parent chain, and with it the
    // name it had.
    const std::shared_ptr<KeyNode> Parent;
    // \REGISTRY, \REGISTRY\MACHINE and \REGISTRY\USER: never deleted or renamed.
    const bool Permanent;

    // Guarded by ValuesLock.
    mutable std::shared_mutex ValuesLock;
    std::vector<KeyValue> Values;                        // in the order first set
    std::unordered_map<std::u16string, size_t> ValueAt;  // folded name -> index
};
using KeyPtr = std::shared_ptr<KeyNode>;

// ---------------------------------------------------------------- tree

// A key name split into where the walk starts and the components below it,
// the path folded once for the whole walk.
struct ParsedPath {
    KeyPtr Start;
    std::vector<std::u16string_view> Components;        // views into the caller's path
    std::u16string Folded;                              // the caller's path, folded
    std::vector<std::u16string_view> FoldedComponents;  // views into Folded
};
// root null: path must be absolute ("\REGISTRY\..."); else relative to root.
NTSTATUS ParsePath(const KeyPtr& root, std::u16string_view path, ParsedPath* parsed);
NTSTATUS LookupKey(const ParsedPath& path, KeyPtr* key);
NTSTATUS CreateKeyNode(const ParsedPath& path, KeyPtr* key, bool* created);
NTSTATUS DeleteKeyNode(const KeyPtr& key);
NTSTATUS RenameKeyNode(const KeyPtr& key, std::u16string_view newName);
NTSTATUS EnumerateSubkey(const KeyPtr& key, ULONG index, std::u16string* name);
NTSTATUS CheckKeyLive(const KeyPtr& key);  // STATUS_KEY_DELETED once deleted
// "\REGISTRY\MACHINE\SOFTWARE\Foo", with each name's stored case.
std::u16string FullPath(const KeyPtr& key);

// Values: the empty name is the key's default value.
NTSTATUS SetKeyValue(const KeyPtr& key, std::u16string_view name, ULONG type,
                     std::vector<uint8_t> bytes);
NTSTATUS QueryKeyValue(const KeyPtr& key, std::u16string_view name, ValueData* value);
NTSTATUS DeleteKeyValue(const KeyPtr& key, std::u16string_view name);
NTSTATUS EnumerateKeyValue(const KeyPtr& key, ULONG index, std::u16string* name, ValueData* value);

void ResetTree();

// ---------------------------------------------------------------- key objects

// What one open of a key yields: the object a key handle refers to. Its body
// is the pointer the callbacks see as Object.
class KeyObject final : public sim::detail::ObjectHeader {
public:
    explicit KeyObject(KeyPtr key);
    ~KeyObject() override;

    PVOID Body() override { return &body_; }
    std::u16string QueryName() const override;
    bool NameQueryFault(int pass, NTSTATUS* status) const override;

    const KeyPtr& Key() const { return key_; }

private:
    KeyPtr key_;
    struct {
        ULONG_PTR Opaque[4];
    } body_{};
};

// A new registered key object holding the caller's one reference.
KeyObject* NewKeyObject(KeyPtr key);
// The key object behind a handle, referenced; STATUS_INVALID_HANDLE or
// STATUS_OBJECT_TYPE_MISMATCH otherwise.
NTSTATUS ReferenceKeyHandle(HANDLE handle, KeyObject** object);
void ClearAllNameQueryFaults();

// ---------------------------------------------------------------- notifications

// Hands one notification to the registered callbacks in the calling thread.
NTSTATUS Notify(LONG notifyClass, PVOID argument);
void CountOperation();
void ResetCounters();

}  // namespace sim::reg::cm
