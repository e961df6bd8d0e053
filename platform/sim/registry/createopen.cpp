// Creating, opening and closing keys: the operations that make and drop key
// handles.
#include "platform/sim/objects/internal.h"
#include "platform/sim/registry/operation.h"

namespace sim::reg {
namespace {

// Holds the root key object of a relative name for the whole call.
class RootReference {
public:
    ~RootReference() {
        if (object_) sim::detail::DereferenceObject(object_);
    }
    NTSTATUS Take(HANDLE root) {
        if (!root) return STATUS_SUCCESS;
        return cm::ReferenceKeyHandle(root, &object_);
    }
    cm::KeyPtr Key() const { return object_ ? object_->Key() : nullptr; }

private:
    cm::KeyObject* object_ = nullptr;
};

// Create (pre 10, post 11) or open (pre 12, post 13). A refusal by a
// pre-callback ends the call at once: there is no key object to report.
NTSTATUS CreateOrOpen(bool create, HANDLE root, std::u16string_view path, HANDLE* key,
                      bool* created) {
    cm::CheckCaller(create ? "ZwCreateKey" : "ZwOpenKey");
    if (!key) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    if (created) *created = false;
    if (path.size() > cm::kMaxCountedUnits) return STATUS_OBJECT_NAME_INVALID;
    RootReference rootReference;
    if (NTSTATUS status = rootReference.Take(root); !NT_SUCCESS(status)) return status;

    cm::CountOperation();
    std::u16string completeName(path);
    UNICODE_STRING name = cm::Counted(completeName);
    REG_PRE_CREATE_KEY_INFORMATION pre{&name};
    NTSTATUS status = cm::Notify(create ? RegNtPreCreateKey : RegNtPreOpenKey, &pre);
    if (!NT_SUCCESS(status)) return status;

    cm::ParsedPath parsed;
    cm::KeyPtr node;
    bool wasCreated = false;
    status = cm::ParsePath(rootReference.Key(), path, &parsed);
    if (NT_SUCCESS(status)) {
        status =
            create ? cm::CreateKeyNode(parsed, &node, &wasCreated) : cm::LookupKey(parsed, &node);
    }
    cm::KeyObject* object = NT_SUCCESS(status) ? cm::NewKeyObject(node) : nullptr;

    // The post record's Object is the address of the location that holds
    // the key object pointer.
    PVOID keyObject = object ? object->Body() : nullptr;
    REG_POST_CREATE_KEY_INFORMATION post{&name, &keyObject, status};
    cm::Notify(create ? RegNtPostCreateKey : RegNtPostOpenKey, &post);
    if (!object) return status;

    const auto table = sim::detail::CurrentDriver() != nullptr ? sim::detail::HandleTable::Kernel
                                                               : sim::detail::HandleTable::Client;
    HANDLE handle = sim::detail::CreateHandle(object, cm::kKeyAllAccess, table);
    sim::detail::ReleaseReference(object);  // the creation reference: the handle holds it now
    if (!handle) return STATUS_INSUFFICIENT_RESOURCES;
    *key = handle;
    if (created) *created = wasCreated;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreateKey(HANDLE root, std::u16string_view path, HANDLE* key, bool* created) {
    return CreateOrOpen(true, root, path, key, created);
}

NTSTATUS OpenKey(HANDLE root, std::u16string_view path, HANDLE* key) {
    return CreateOrOpen(false, root, path, key, nullptr);
}

NTSTATUS CloseKey(HANDLE key) {
    cm::KeyOperation operation("ZwClose", key);
    if (!NT_SUCCESS(operation.HandleStatus())) return operation.HandleStatus();
    cm::CountOperation();
    REG_KEY_HANDLE_CLOSE_INFORMATION pre{};
    pre.Object = operation.Body();
    // A close cannot be refused: the handle goes whatever the callbacks say.
    cm::Notify(RegNtPreKeyHandleClose, &pre);
    const NTSTATUS status = sim::detail::CloseHandle(key);
    operation.NotifyPost(RegNtPostKeyHandleClose, &pre, status);
    return status;
}

}  // namespace sim::reg
