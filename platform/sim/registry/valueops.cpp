// Operations on the values of an open key.
#include "platform/sim/registry/operation.h"

namespace sim::reg {
namespace {

// Both ends of the range are accepted, so the test relies on the enum's classes being numbered
// consecutively between these two. A number cast to the enum from outside the range fails, and the
// query and enumerate operations turn that into STATUS_INVALID_PARAMETER.
bool ValidValueClass(KEY_VALUE_INFORMATION_CLASS infoClass) {
    return infoClass >= KeyValueBasicInformation && infoClass <= KeyValuePartialInformationAlign64;
}

}  // namespace

// A bad handle is reported before a bad parameter, because the handle status is tested first. The
// store itself happens only in the lambda given to Run, together with the pre- and
// post-notification classes and the structure describing the request.
NTSTATUS SetValue(HANDLE key, std::u16string_view valueName, ULONG type, const void* data,
                  ULONG dataSize) {
    cm::KeyOperation operation("ZwSetValueKey", key);
    if (!NT_SUCCESS(operation.HandleStatus())) return operation.HandleStatus();
    // This has to come before cm::Counted, since a UNICODE_STRING keeps its length in a 16-bit
    // byte count. Null data is accepted only with a size of zero, which stores an empty value.
    if (valueName.size() > cm::kMaxCountedUnits || (!data && dataSize != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The callbacks see the operation's own copy of the name and the data.
    std::u16string ownedName(valueName);
    UNICODE_STRING name = cm::Counted(ownedName);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // With null data and size zero both iterators are null, which is a valid empty range and gives
    // an empty vector.
    std::vector<uint8_t> ownedData(bytes, bytes + dataSize);
    REG_SET_VALUE_KEY_INFORMATION pre{};
    pre.Object = operation.Body();
    pre.ValueName = &name;
    pre.TitleIndex = 0;
    pre.Type = type;
    pre.Data = ownedData.data();
    pre.DataSize = dataSize;
    // The lambda reads the caller's valueName and type but the owned data. A callback that edits
    // the bytes behind pre.Data therefore changes what is stored, while replacing pre.Type or
    // pre.DataSize does not.
    return operation.Run(RegNtPreSetValueKey, &pre, RegNtPostSetValueKey, [&] {
        return cm::SetKeyValue(operation.Key(), valueName, type, ownedData);
    });
}

NTSTATUS QueryValue(HANDLE key, std::u16string_view valueName,
                    KEY_VALUE_INFORMATION_CLASS infoClass, ValueData* value) {
    cm::KeyOperation operation("ZwQueryValueKey", key);
    if (!NT_SUCCESS(operation.HandleStatus())) return operation.HandleStatus();
    // The class is checked and shown to the callbacks, but the caller's result has the same form
    // for each valid class: a ValueData.
    if (valueName.size() > cm::kMaxCountedUnits || !ValidValueClass(infoClass)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string ownedName(valueName);
    UNICODE_STRING name = cm::Counted(ownedName);
    // The buffer, like the name, is a local that pre points into, so it must stay alive until Run
    // returns.
    cm::InfoBuffer buffer;
    REG_QUERY_VALUE_KEY_INFORMATION pre{};
    pre.Object = operation.Body();
    pre.ValueName = &name;
    pre.KeyValueInformationClass = infoClass;
    pre.KeyValueInformation = buffer.Bytes.data();
    pre.Length = buffer.Length();
    pre.ResultLength = &buffer.ResultLength;
    return operation.Run(RegNtPreQueryValueKey, &pre, RegNtPostQueryValueKey, [&] {
        ValueData found;
        const NTSTATUS status = cm::QueryKeyValue(operation.Key(), valueName, &found);
        if (!NT_SUCCESS(status)) return status;
        // The size is taken before found is moved from, as the move may leave Bytes empty.
        buffer.ResultLength = static_cast<ULONG>(found.Bytes.size());
        // A null value pointer makes this a test for existence. On failure the lambda has already
        // returned, so the caller's ValueData is untouched.
        if (value) *value = std::move(found);
        return status;
    });
}

// Follows the same order as SetValue: handle, name length, then the description for the callbacks.
// Only the name is needed, so there is no buffer to keep alive.
NTSTATUS DeleteValue(HANDLE key, std::u16string_view valueName) {
    cm::KeyOperation operation("ZwDeleteValueKey", key);
    if (!NT_SUCCESS(operation.HandleStatus())) return operation.HandleStatus();
    if (valueName.size() > cm::kMaxCountedUnits) return STATUS_INVALID_PARAMETER;
    std::u16string ownedName(valueName);
    UNICODE_STRING name = cm::Counted(ownedName);
    REG_DELETE_VALUE_KEY_INFORMATION pre{};
    pre.Object = operation.Body();
    pre.ValueName = &name;
    return operation.Run(RegNtPreDeleteValueKey, &pre, RegNtPostDeleteValueKey,
                         [&] { return cm::DeleteKeyValue(operation.Key(), valueName); });
}

// The index is not checked here; an index past the last value is left to the status of
// cm::EnumerateKeyValue. Either output pointer may be null.
NTSTATUS EnumerateValue(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                        std::u16string* valueName, ValueData* value) {
    cm::KeyOperation operation("ZwEnumerateValueKey", key);
    if (!NT_SUCCESS(operation.HandleStatus())) return operation.HandleStatus();
    if (!ValidValueClass(infoClass)) return STATUS_INVALID_PARAMETER;
    cm::InfoBuffer buffer;
    REG_ENUMERATE_VALUE_KEY_INFORMATION pre{};
    pre.Object = operation.Body();
    pre.Index = index;
    pre.KeyValueInformationClass = infoClass;
    pre.KeyValueInformation = buffer.Bytes.data();
    pre.Length = buffer.Length();
    pre.ResultLength = &buffer.ResultLength;
    return operation.Run(RegNtPreEnumerateValueKey, &pre, RegNtPostEnumerateValueKey, [&] {
        std::u16string name;
        ValueData found;
        const NTSTATUS status = cm::EnumerateKeyValue(operation.Key(), index, &name, &found);
        // Name and data are gathered in locals first, so a failure leaves both of the caller's
        // outputs as they were.
        if (!NT_SUCCESS(status)) return status;
        buffer.ResultLength = static_cast<ULONG>(found.Bytes.size());
        if (valueName) *valueName = std::move(name);
        if (value) *value = std::move(found);
        return status;
    });
}

NTSTATUS QueryMultipleValues(HANDLE key, const std::vector<std::u16string>& valueNames,
                             std::vector<ValueData>* values) {
    cm::KeyOperation operation("ZwQueryMultipleValueKey", key);
    if (!NT_SUCCESS(operation.HandleStatus())) return operation.HandleStatus();
    // All names are checked before anything is built, so one overlong name rejects the whole
    // request before Run is called.
    for (const auto& valueName : valueNames) {
        if (valueName.size() > cm::kMaxCountedUnits) return STATUS_INVALID_PARAMETER;
    }
    std::vector<std::u16string> ownedNames(valueNames);
    // Both vectors get their full size up front. Each entry holds the address of an element of
    // names, and growing that vector later would leave those pointers dangling.
    std::vector<UNICODE_STRING> names(ownedNames.size());
    std::vector<KEY_VALUE_ENTRY> entries(ownedNames.size());
    for (size_t i = 0; i < ownedNames.size(); ++i) {
        names[i] = cm::Counted(ownedNames[i]);
        entries[i].ValueName = &names[i];
    }
    cm::InfoBuffer buffer;
    ULONG bufferLength = buffer.Length();
    ULONG requiredLength = 0;
    REG_QUERY_MULTIPLE_VALUE_KEY_INFORMATION pre{};
    pre.Object = operation.Body();
    pre.ValueEntries = entries.data();
    pre.EntryCount = static_cast<ULONG>(entries.size());
    pre.ValueBuffer = buffer.Bytes.data();
    pre.BufferLength = &bufferLength;
    pre.RequiredBufferLength = &requiredLength;
    return operation.Run(RegNtPreQueryMultipleValueKey, &pre, RegNtPostQueryMultipleValueKey, [&] {
        // All or nothing: one missing value fails the query.
        std::vector<ValueData> found(ownedNames.size());
        ULONG offset = 0;
        for (size_t i = 0; i < ownedNames.size(); ++i) {
            // Results keep the order of the names, and a repeated name gets its own slot. An early
            // return leaves requiredLength at 0 and the caller's vector unchanged.
            const NTSTATUS status = cm::QueryKeyValue(operation.Key(), ownedNames[i], &found[i]);
            if (!NT_SUCCESS(status)) return status;
            const auto size = static_cast<ULONG>(found[i].Bytes.size());
            entries[i].Type = found[i].Type;
            entries[i].DataLength = size;
            // Sizes of 5, 4 and 1 bytes give offsets 0, 8 and 12, and a required length of 16,
            // which includes the padding after the last value.
            entries[i].DataOffset = offset;
            // Each value's data starts on a ULONG boundary.
            offset += (size + 3u) & ~3u;
        }
        requiredLength = offset;
        if (values) *values = std::move(found);
        return STATUS_SUCCESS;
    });
}

}  // namespace sim::reg
