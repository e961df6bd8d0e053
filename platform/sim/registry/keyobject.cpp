// Key objects: what each open of a key yields and a key handle refers to. The
// object manager reports their full names, and a test can make that name
// query fail for one of them.
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "platform/sim/registry/store.h"

namespace sim::reg::cm {
namespace {

struct FaultStatuses {
    NTSTATUS First;
    NTSTATUS Second;
};

struct NameQueryFaults {
    std::mutex Lock;
    std::unordered_map<const KeyObject*, FaultStatuses> ByObject;
    // Lets every name query skip the lock while no fault is set.
    std::atomic<size_t> Count{0};
};

// Never destroyed: key objects may still be let go during process exit.
NameQueryFaults& Faults() {
    static auto* faults = new NameQueryFaults;
    return *faults;
}

void ForgetFault(const KeyObject* object) {
    NameQueryFaults& faults = Faults();
    if (faults.Count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(faults.Lock);
    faults.Count -= faults.ByObject.erase(object);
}

}  // namespace

KeyObject::KeyObject(KeyPtr key)
    : ObjectHeader(sim::detail::ObjectKind::Key), key_(std::move(key)) {}

KeyObject::~KeyObject() { ForgetFault(this); }

std::u16string KeyObject::QueryName() const { return FullPath(key_); }

bool KeyObject::NameQueryFault(int pass, NTSTATUS* status) const {
    NameQueryFaults& faults = Faults();
    if (faults.Count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard lock(faults.Lock);
    auto found = faults.ByObject.find(this);
    if (found == faults.ByObject.end()) return false;
    // The real answer of a pass means that pass is left alone.
    if (pass == 1 && found->second.First != STATUS_INFO_LENGTH_MISMATCH) {
        *status = found->second.First;
        return true;
    }
    if (pass == 2 && found->second.Second != STATUS_SUCCESS) {
        *status = found->second.Second;
        return true;
    }
    return false;
}

KeyObject* NewKeyObject(KeyPtr key) {
    auto* object = new KeyObject(std::move(key));
    sim::detail::RegisterObject(object);
    return object;
}

NTSTATUS ReferenceKeyHandle(HANDLE handle, KeyObject** object) {
    ACCESS_MASK granted = 0;
    sim::detail::ObjectHeader* header = sim::detail::ReferenceHandle(handle, &granted);
    if (!header) return STATUS_INVALID_HANDLE;
    auto* key = dynamic_cast<KeyObject*>(header);
    if (!key) {
        sim::detail::DereferenceObject(header);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    *object = key;
    return STATUS_SUCCESS;
}

void ClearAllNameQueryFaults() {
    NameQueryFaults& faults = Faults();
    std::lock_guard lock(faults.Lock);
    faults.ByObject.clear();
    faults.Count = 0;
}

}  // namespace sim::reg::cm

namespace sim::reg {

PVOID KeyObjectOf(HANDLE key) {
    cm::KeyObject* object = nullptr;
    if (!NT_SUCCESS(cm::ReferenceKeyHandle(key, &object))) return nullptr;
    PVOID body = object->Body();  // the handle keeps it alive
    sim::detail::DereferenceObject(object);
    return body;
}

std::u16string KeyPathOf(HANDLE key) {
    cm::KeyObject* object = nullptr;
    if (!NT_SUCCESS(cm::ReferenceKeyHandle(key, &object))) return {};
    std::u16string path = object->QueryName();
    sim::detail::DereferenceObject(object);
    return path;
}

void SetNameQueryFault(PVOID keyObject, NTSTATUS firstStatus, NTSTATUS secondStatus) {
    auto* key = dynamic_cast<cm::KeyObject*>(sim::detail::LookupObject(keyObject));
    if (!key) throw std::invalid_argument("SetNameQueryFault: not a live key object");
    cm::NameQueryFaults& faults = cm::Faults();
    std::lock_guard lock(faults.Lock);
    faults.Count -= faults.ByObject.erase(key);
    if (firstStatus != STATUS_INFO_LENGTH_MISMATCH || secondStatus != STATUS_SUCCESS) {
        faults.ByObject.emplace(key, cm::FaultStatuses{firstStatus, secondStatus});
        ++faults.Count;
    }
}

void ClearNameQueryFaults() { cm::ClearAllNameQueryFaults(); }

}  // namespace sim::reg
