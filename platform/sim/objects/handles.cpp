// Handles: one table for clients and the kernel. Kernel handles carry the
// high bits, as on the real kernel, so neither kind passes for the other;
// each handle holds a reference on its object.
#include <shared_mutex>

#include "platform/sim/objects/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

constexpr ULONG_PTR kKernelBits = ~static_cast<ULONG_PTR>(0x7FFFFFFF);

struct Entry {
    ObjectHeader* Object = nullptr;
    ACCESS_MASK Granted = 0;
    bool Kernel = false;
    DriverRecord* Owner = nullptr;
};

struct Table {
    std::shared_mutex Lock;
    std::vector<Entry> Entries;
    std::vector<size_t> Free;
    std::atomic<int64_t> Opened{0};
    std::atomic<int64_t> Closed{0};
};

Table& Handles() {
    static Table* table = new Table;
    return *table;
}

HANDLE Encode(size_t index, bool kernel) {
    ULONG_PTR value = static_cast<ULONG_PTR>(index + 1) * 4;
    if (kernel) value |= kKernelBits;
    return reinterpret_cast<HANDLE>(value);
}

// The low two bits are the caller's to use, as on the real kernel.
bool Decode(HANDLE handle, size_t* index, bool* kernel) {
    const auto value = reinterpret_cast<ULONG_PTR>(handle);
    *kernel = (value & kKernelBits) == kKernelBits;
    if (!*kernel && (value & kKernelBits) != 0) return false;
    const ULONG_PTR slot = (value & 0x7FFFFFFF) >> 2;
    if (slot == 0) return false;
    *index = slot - 1;
    return true;
}

// Null when the handle is not open.
Entry* Find(Table& table, HANDLE handle) {
    size_t index = 0;
    bool kernel = false;
    if (!Decode(handle, &index, &kernel) || index >= table.Entries.size()) return nullptr;
    Entry& entry = table.Entries[index];
    if (entry.Object == nullptr || entry.Kernel != kernel) return nullptr;
    return &entry;
}

}  // namespace

bool IsKernelHandle(HANDLE handle) {
    return (reinterpret_cast<ULONG_PTR>(handle) & kKernelBits) == kKernelBits;
}

HANDLE CreateHandle(ObjectHeader* object, ACCESS_MASK granted, bool kernel) {
    DriverRecord* owner = kernel ? CurrentDriver() : nullptr;
    AddReference(object);
    object->HandleCount.fetch_add(1, std::memory_order_relaxed);
    Table& table = Handles();
    size_t index = 0;
    {
        std::unique_lock lock(table.Lock);
        if (table.Free.empty()) {
            index = table.Entries.size();
            table.Entries.emplace_back();
        } else {
            index = table.Free.back();
            table.Free.pop_back();
        }
        table.Entries[index] = Entry{object, granted, kernel, owner};
    }
    if (kernel) {
        table.Opened.fetch_add(1, std::memory_order_relaxed);
        if (owner != nullptr) owner->Handles.fetch_add(1, std::memory_order_relaxed);
    }
    return Encode(index, kernel);
}

NTSTATUS CloseHandle(HANDLE handle) {
    Table& table = Handles();
    Entry closed;
    {
        std::unique_lock lock(table.Lock);
        Entry* entry = Find(table, handle);
        if (entry == nullptr) return STATUS_INVALID_HANDLE;
        closed = *entry;
        *entry = Entry{};
        size_t index = 0;
        bool kernel = false;
        Decode(handle, &index, &kernel);
        table.Free.push_back(index);
    }
    if (closed.Kernel) {
        table.Closed.fetch_add(1, std::memory_order_relaxed);
        if (closed.Owner != nullptr) closed.Owner->Handles.fetch_sub(1, std::memory_order_relaxed);
    }
    ObjectHeader* object = closed.Object;
    if (object->Temporary) {
        std::lock_guard lock(TemporaryObjectLock());
        if (object->HandleCount.fetch_sub(1) == 1 && !object->Name.empty()) {
            RemoveNameIf(object->Name, object);
        }
    } else {
        object->HandleCount.fetch_sub(1);
    }
    ReleaseReference(object);
    return STATUS_SUCCESS;
}

ObjectHeader* ReferenceHandle(HANDLE handle, ACCESS_MASK* granted) {
    Table& table = Handles();
    std::shared_lock lock(table.Lock);
    Entry* entry = Find(table, handle);
    if (entry == nullptr) return nullptr;
    ReferenceObject(entry->Object);
    if (granted != nullptr) *granted = entry->Granted;
    return entry->Object;
}

void HandleCounters(int64_t* opened, int64_t* closed) {
    *opened = Handles().Opened.load();
    *closed = Handles().Closed.load();
}

std::vector<HandleInfo> HandlesOwnedBy(DriverRecord* driver) {
    std::vector<HandleInfo> owned;
    Table& table = Handles();
    std::shared_lock lock(table.Lock);
    for (size_t i = 0; i < table.Entries.size(); ++i) {
        const Entry& entry = table.Entries[i];
        if (entry.Object != nullptr && entry.Kernel && entry.Owner == driver) {
            owned.push_back({Encode(i, true), entry.Object->Kind, entry.Object->Name});
        }
    }
    return owned;
}

void CloseHandlesOwnedBy(DriverRecord* driver) {
    for (const HandleInfo& info : HandlesOwnedBy(driver)) CloseHandle(info.Handle);
}

void ResetHandles() {
    std::vector<HANDLE> open;
    {
        Table& table = Handles();
        std::shared_lock lock(table.Lock);
        for (size_t i = 0; i < table.Entries.size(); ++i) {
            if (table.Entries[i].Object != nullptr) {
                open.push_back(Encode(i, table.Entries[i].Kernel));
            }
        }
    }
    for (HANDLE handle : open) CloseHandle(handle);
    Table& table = Handles();
    std::unique_lock lock(table.Lock);
    table.Entries.clear();
    table.Free.clear();
    table.Opened = 0;
    table.Closed = 0;
}

}  // namespace sim::detail

NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes,
                                     PACCESS_STATE PassedAccessState, ACCESS_MASK DesiredAccess,
                                     POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                     PHANDLE Handle) {
    using namespace sim::detail;
    UNREFERENCED_PARAMETER(PassedAccessState);
    UNREFERENCED_PARAMETER(ObjectType);  // object types are opaque here
    UNREFERENCED_PARAMETER(AccessMode);  // no token to check a user-mode open against
    RequireDocumentedIrql("ObOpenObjectByPointer");
    NTSTATUS fault = STATUS_SUCCESS;
    if (RoutineFault("ObOpenObjectByPointer", &fault)) return fault;
    ObjectHeader* object = LookupObject(Object);
    if (object == nullptr || Handle == nullptr) return STATUS_INVALID_PARAMETER;
    const ACCESS_MASK granted = KernelOpenAccess(object->Kind, DesiredAccess);
    const bool kernel = (HandleAttributes & OBJ_KERNEL_HANDLE) != 0 || CurrentDriver() != nullptr;
    *Handle = CreateHandle(object, granted, kernel);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    sim::detail::RequireDocumentedIrql("ZwClose");
    return sim::detail::CloseHandle(Handle);
}
