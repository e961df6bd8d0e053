// Operations on an open key itself: delete, rename, set information, query
// and enumerate its subkeys.
#include "platform/sim/registry/operation.h"

namespace sim::reg {

// Runs delete, rename, set-information, enumerate and query requests on an open key handle,
// wrapping each tree call in its pre- and post-notification. A KeyOperation first checks the
// caller and references the key object; its handle status must be tested before Body() or Key(),
// which dereference that object. Argument checks come next, so a call they reject is neither
// counted nor notified. Run then carries the stack-held record to the callbacks and calls the tree
// function only if the pre-notification succeeds.
NTSTATUS DeleteKey(HANDLE key) {
    cm::KeyOperation operation("ZwDeleteKey", key);
    if (!NT_SUCCESS(operation.HandleStatus())) return operation.HandleStatus();
    REG_DELETE_KEY_INFORMATION pre{};
    pre.Object = operation.Body();
    return operation.Run(RegNtPreDeleteKey, &pre, RegNtPostDeleteKey,
                         [&] { return cm::DeleteKeyNode(operation.Key()); });
}

NTSTATUS RenameKey(HANDLE key, std::u16string_view newName) {
    cm::KeyOperation operation("ZwRenameKey", key);
    if (!NT_SUCCESS(operation.HandleStatus())) return operation.HandleStatus();
    // Keeps the byte length within a USHORT: 0x7FFF units give 65534 bytes, while 0x8000 would
    // wrap to 0. A name of 256 units passes here, so callbacks see it before RenameKeyNode answers
    // STATUS_OBJECT_NAME_INVALID.
    if (newName.size() > cm::kMaxCountedUnits) return STATUS_INVALID_PARAMETER;
    // Callbacks get this copy, while the rename itself uses newName, so edits made through the
    // record do not reach the tree.
    std::u16string ownedName(newName);
    UNICODE_STRING name = cm::Counted(ownedName);
    REG_RENAME_KEY_INFORMATION pre{};
    pre.Object = operation.Body();
    pre.NewName = &name;
    return operation.Run(RegNtPreRenameKey, &pre, RegNtPostRenameKey,
                         [&] { return cm::RenameKeyNode(operation.Key(), newName); });
}

NTSTATUS SetInformationKey(HANDLE key, KEY_SET_INFORMATION_CLASS infoClass) {
    cm::KeyOperation operation("ZwSetInformationKey", key);
    if (!NT_SUCCESS(operation.HandleStatus())) return operation.HandleStatus();
    if (infoClass < KeyWriteTimeInformation || infoClass > KeySetHandleTagsInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    // The information itself: a write time (now) for the first class, a
    // cleared flags word for the others. The tree keeps neither.
    LARGE_INTEGER information{};
    ULONG length = sizeof(ULONG);
    if (infoClass == KeyWriteTimeInformation) {
        information.QuadPart = sim::ClockNow();
        length = sizeof(LARGE_INTEGER);
    }
    REG_SET_INFORMATION_KEY_INFORMATION pre{};
    pre.Object = operation.Body();
    pre.KeySetInformationClass = infoClass;
    pre.KeySetInformation = &information;
    pre.KeySetInformationLength = length;
    // The work only checks that the key is not deleted, so the post-notification carries
    // STATUS_KEY_DELETED or success.
    return operation.Run(RegNtPreSetInformationKey, &pre, RegNtPostSetInformationKey,
                         [&] { return cm::CheckKeyLive(operation.Key()); });
}

NTSTATUS EnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS infoClass,
                      std::u16string* subkeyName) {
    cm::KeyOperation operation("ZwEnumerateKey", key);
    if (!NT_SUCCESS(operation.HandleStatus())) return operation.HandleStatus();
    if (infoClass < KeyBasicInformation || infoClass > KeyFullInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    cm::InfoBuffer buffer;
    REG_ENUMERATE_KEY_INFORMATION pre{};
    pre.Object = operation.Body();
    pre.Index = index;
    pre.KeyInformationClass = infoClass;
    pre.KeyInformation = buffer.Bytes.data();
    pre.Length = buffer.Length();
    pre.ResultLength = &buffer.ResultLength;
    return operation.Run(RegNtPreEnumerateKey, &pre, RegNtPostEnumerateKey, [&] {
        std::u16string name;
        const NTSTATUS status = cm::EnumerateSubkey(operation.Key(), index, &name);
        if (!NT_SUCCESS(status)) return status;
        // Set before the post-notification, which reaches it through the pre record, and before
        // the move below empties name. A subkey called "Run" gives 3 units, 6 bytes.
        buffer.ResultLength = static_cast<ULONG>(name.size() * sizeof(char16_t));
        // The output is optional, and stays untouched when the index is past the end or a callback
        // refuses.
        if (subkeyName) *subkeyName = std::move(name);
        return status;
    });
}

NTSTATUS QueryKey(HANDLE key, KEY_INFORMATION_CLASS infoClass, std::u16string* fullName) {
    cm::KeyOperation operation("ZwQueryKey", key);
    if (!NT_SUCCESS(operation.HandleStatus())) return operation.HandleStatus();
    if (infoClass < KeyBasicInformation || infoClass > KeyLayerInformation) {
        return STATUS_INVALID_PARAMETER;
    }
    cm::InfoBuffer buffer;
    REG_QUERY_KEY_INFORMATION pre{};
    pre.Object = operation.Body();
    pre.KeyInformationClass = infoClass;
    pre.KeyInformation = buffer.Bytes.data();
    pre.Length = buffer.Length();
    pre.ResultLength = &buffer.ResultLength;
    return operation.Run(RegNtPreQueryKey, &pre, RegNtPostQueryKey, [&] {
        // FullPath would still build a name for a deleted key, because its parent chain survives;
        // this check makes the query fail instead.
        const NTSTATUS status = cm::CheckKeyLive(operation.Key());
        if (!NT_SUCCESS(status)) return status;
        std::u16string name = cm::FullPath(operation.Key());
        buffer.ResultLength = static_cast<ULONG>(name.size() * sizeof(char16_t));
        if (fullName) *fullName = std::move(name);
        return status;
    });
}

}  // namespace sim::reg
