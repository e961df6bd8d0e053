// The in-memory key tree of the configuration manager: \REGISTRY with its two
// permanent hives, subkeys, values, and the walk from a name to a key.
#include "platform/sim/registry/store.h"

#include <mutex>

#include "base/CaseFold.h"
#include "platform/sim/executive/readmostlylock.h"
#include "platform/sim/registry/internal.h"

namespace sim::reg::cm {
namespace {

struct Tree {
    // Every notification's name query reads the tree; only creates, deletes
    // and renames change it.
    sim::detail::ReadMostlyLock Lock;
    KeyPtr Root;  // \REGISTRY
};

KeyPtr BuildFreshRoot();

// Never destroyed: key objects may still be let go during process exit.
Tree& TheTree() {
    static Tree* tree = [] {
        auto* fresh = new Tree;
        fresh->Root = BuildFreshRoot();
        return fresh;
    }();
    return *tree;
}

KeyPtr NewPermanentKey(std::u16string name, const KeyPtr& parent) {
    auto key = std::make_shared<KeyNode>(std::move(name), parent, true);
    if (parent) parent->Subkeys.emplace(FoldName(key->Name), key);
    return key;
}

KeyPtr BuildFreshRoot() {
    KeyPtr root = NewPermanentKey(u"REGISTRY", nullptr);
    NewPermanentKey(u"MACHINE", root);
    NewPermanentKey(u"USER", root);
    // Application hives, loaded by programs that keep private registries.
    NewPermanentKey(u"A", root);
    return root;
}

// Unlinks a whole tree: children hold their parents, so the maps must be
// emptied for the nodes to go. Keys still open stay behind, marked deleted.
void DismantleTree(const KeyPtr& key) {
    for (auto& [folded, child] : key->Subkeys) DismantleTree(child);
    key->Subkeys.clear();
    std::unique_lock values(key->ValuesLock);
    key->Deleted = true;
    key->Values.clear();
    key->ValueAt.clear();
}

NTSTATUS CheckComponent(std::u16string_view name) {
    if (name.empty() || name.size() > kMaxKeyNameUnits) return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

// Walks the folded components from the start key; the caller holds the
// tree lock.
NTSTATUS Walk(const KeyPtr& start, const std::u16string_view* begin, const std::u16string_view* end,
              KeyPtr* key) {
    if (start->Deleted) return STATUS_KEY_DELETED;
    const KeyNode* current = start.get();
    const KeyPtr* found = &start;
    for (auto it = begin; it != end; ++it) {
        auto child = current->Subkeys.find(*it);
        if (child == current->Subkeys.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        found = &child->second;
        current = found->get();
    }
    *key = *found;
    return STATUS_SUCCESS;
}

}  // namespace

std::u16string FoldName(std::u16string_view name) { return quorvel::base::FoldCase(name); }

NTSTATUS ParsePath(const KeyPtr& root, std::u16string_view path, ParsedPath* parsed) {
    const bool absolute = !path.empty() && path.front() == u'\\';
    if (absolute == (root != nullptr)) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    parsed->Components.clear();
    parsed->FoldedComponents.clear();
    if (absolute) path.remove_prefix(1);
    // Folding keeps every unit in place, so the folded components lie at the
    // same offsets as the caller's.
    parsed->Folded = FoldName(path);
    const std::u16string_view folded = parsed->Folded;
    size_t at = 0;
    while (at < path.size()) {
        const size_t end = path.find(u'\\', at);
        const size_t length = (end == std::u16string_view::npos ? path.size() : end) - at;
        const std::u16string_view component = path.substr(at, length);
        if (NTSTATUS status = CheckComponent(component); !NT_SUCCESS(status)) return status;
        parsed->Components.push_back(component);
        parsed->FoldedComponents.push_back(folded.substr(at, length));
        if (end == std::u16string_view::npos) break;
        at = end + 1;
        if (at == path.size()) return STATUS_OBJECT_NAME_INVALID;  // a trailing separator
    }
    if (!absolute) {
        parsed->Start = root;
        return STATUS_SUCCESS;
    }
    // The registry is the only namespace this kernel parses keys in.
    if (parsed->FoldedComponents.empty() || parsed->FoldedComponents.front() != u"REGISTRY") {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    parsed->Components.erase(parsed->Components.begin());
    parsed->FoldedComponents.erase(parsed->FoldedComponents.begin());
    std::shared_lock lock(TheTree().Lock);
    parsed->Start = TheTree().Root;
    return STATUS_SUCCESS;
}

NTSTATUS LookupKey(const ParsedPath& path, KeyPtr* key) {
    std::shared_lock lock(TheTree().Lock);
    const auto* begin = path.FoldedComponents.data();
    return Walk(path.Start, begin, begin + path.FoldedComponents.size(), key);
}

NTSTATUS CreateKeyNode(const ParsedPath& path, KeyPtr* key, bool* created) {
    *created = false;
    // Most creates open a key that exists: find it under the shared lock.
    if (NTSTATUS status = LookupKey(path, key); status != STATUS_OBJECT_NAME_NOT_FOUND) {
        return status;
    }
    std::unique_lock lock(TheTree().Lock);
    const auto* begin = path.FoldedComponents.data();
    const auto* last = begin + path.FoldedComponents.size() - 1;
    KeyPtr parent;
    if (NTSTATUS status = Walk(path.Start, begin, last, &parent); !NT_SUCCESS(status)) {
        return status;
    }
    auto found = parent->Subkeys.find(*last);
    if (found != parent->Subkeys.end()) {  // created by another thread meanwhile
        *key = found->second;
        return STATUS_SUCCESS;
    }
    auto node = std::make_shared<KeyNode>(std::u16string(path.Components.back()), parent, false);
    parent->Subkeys.emplace(std::u16string(*last), node);
    *key = std::move(node);
    *created = true;
    return STATUS_SUCCESS;
}

NTSTATUS DeleteKeyNode(const KeyPtr& key) {
    std::unique_lock lock(TheTree().Lock);
    if (key->Deleted) return STATUS_KEY_DELETED;
    if (key->Permanent || !key->Subkeys.empty()) return STATUS_CANNOT_DELETE;
    key->Parent->Subkeys.erase(FoldName(key->Name));
    std::unique_lock values(key->ValuesLock);
    key->Deleted = true;
    key->Values.clear();
    key->ValueAt.clear();
    return STATUS_SUCCESS;
}

NTSTATUS RenameKeyNode(const KeyPtr& key, std::u16string_view newName) {
    if (newName.find(u'\\') != std::u16string_view::npos) return STATUS_OBJECT_NAME_INVALID;
    if (NTSTATUS status = CheckComponent(newName); !NT_SUCCESS(status)) return status;
    std::unique_lock lock(TheTree().Lock);
    if (key->Deleted) return STATUS_KEY_DELETED;
    if (key->Permanent) return STATUS_ACCESS_DENIED;
    auto& siblings = key->Parent->Subkeys;
    std::u16string oldFolded = FoldName(key->Name);
    std::u16string newFolded = FoldName(newName);
    if (newFolded != oldFolded) {
        if (siblings.count(newFolded) != 0) return STATUS_OBJECT_NAME_COLLISION;
        auto node = siblings.extract(oldFolded);
        node.key() = std::move(newFolded);
        siblings.insert(std::move(node));
    }
    key->Name = std::u16string(newName);
    return STATUS_SUCCESS;
}

NTSTATUS EnumerateSubkey(const KeyPtr& key, ULONG index, std::u16string* name) {
    std::shared_lock lock(TheTree().Lock);
    if (key->Deleted) return STATUS_KEY_DELETED;
    if (index >= key->Subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    auto it = key->Subkeys.begin();
    std::advance(it, index);
    *name = it->second->Name;
    return STATUS_SUCCESS;
}

NTSTATUS CheckKeyLive(const KeyPtr& key) {
    return key->Deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

std::u16string FullPath(const KeyPtr& key) {
    std::shared_lock lock(TheTree().Lock);
    // The names from the key up, then appended root first: no fill of the
    // whole string before the names overwrite it.
    const KeyNode* chain[64];
    size_t depth = 0;
    size_t units = 0;
    for (const KeyNode* node = key.get(); node; node = node->Parent.get()) {
        units += node->Name.size() + 1;
        if (depth < std::size(chain)) chain[depth] = node;
        ++depth;
    }
    std::u16string path;
    path.reserve(units);
    if (depth > std::size(chain)) {
        // Deeper than the chain holds (keys may nest hundreds deep): each
        // name put in place from the end.
        path.assign(units, u'\\');
        size_t end = units;
        for (const KeyNode* node = key.get(); node; node = node->Parent.get()) {
            end -= node->Name.size();
            path.replace(end, node->Name.size(), node->Name);
            --end;
        }
        return path;
    }
    while (depth != 0) {
        path += u'\\';
        path += chain[--depth]->Name;
    }
    return path;
}

NTSTATUS SetKeyValue(const KeyPtr& key, std::u16string_view name, ULONG type,
                     std::vector<uint8_t> bytes) {
    std::u16string folded = FoldName(name);
    std::unique_lock lock(key->ValuesLock);
    if (key->Deleted) return STATUS_KEY_DELETED;
    auto found = key->ValueAt.find(folded);
    if (found != key->ValueAt.end()) {
        // The name keeps the case it was first set with.
        ValueData& data = key->Values[found->second].Data;
        data.Type = type;
        data.Bytes = std::move(bytes);
        return STATUS_SUCCESS;
    }
    key->ValueAt.emplace(std::move(folded), key->Values.size());
    key->Values.push_back(KeyValue{std::u16string(name), ValueData{type, std::move(bytes)}});
    return STATUS_SUCCESS;
}

NTSTATUS QueryKeyValue(const KeyPtr& key, std::u16string_view name, ValueData* value) {
    const std::u16string folded = FoldName(name);
    std::shared_lock lock(key->ValuesLock);
    if (key->Deleted) return STATUS_KEY_DELETED;
    auto found = key->ValueAt.find(folded);
    if (found == key->ValueAt.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (value) *value = key->Values[found->second].Data;
    return STATUS_SUCCESS;
}

NTSTATUS DeleteKeyValue(const KeyPtr& key, std::u16string_view name) {
    const std::u16string folded = FoldName(name);
    std::unique_lock lock(key->ValuesLock);
    if (key->Deleted) return STATUS_KEY_DELETED;
    auto found = key->ValueAt.find(folded);
    if (found == key->ValueAt.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    const size_t index = found->second;
    key->ValueAt.erase(found);
    key->Values.erase(key->Values.begin() + static_cast<ptrdiff_t>(index));
    for (auto& [otherName, at] : key->ValueAt) {
        if (at > index) --at;
    }
    return STATUS_SUCCESS;
}

NTSTATUS EnumerateKeyValue(const KeyPtr& key, ULONG index, std::u16string* name, ValueData* value) {
    std::shared_lock lock(key->ValuesLock);
    if (key->Deleted) return STATUS_KEY_DELETED;
    if (index >= key->Values.size()) return STATUS_NO_MORE_ENTRIES;
    const KeyValue& entry = key->Values[index];
    if (name) *name = entry.Name;
    if (value) *value = entry.Data;
    return STATUS_SUCCESS;
}

void ResetTree() {
    Tree& tree = TheTree();
    std::unique_lock lock(tree.Lock);
    if (tree.Root) DismantleTree(tree.Root);
    tree.Root = BuildFreshRoot();
}

}  // namespace sim::reg::cm

namespace sim::detail {

void ResetRegistry() {
    reg::cm::ResetTree();
    reg::cm::ClearAllNameQueryFaults();
    reg::cm::ResetCounters();
}

}  // namespace sim::detail
