// Handles: the kernel's table, one table per process, and the client's. A
// handle opened with OBJ_KERNEL_HANDLE is the kernel's and carries the high
// bits, as on the real kernel; one a kernel routine opens without it belongs
// to the process the opening thread runs in, where that process's threads
// can close it and have their next open take its slot. The client's handles
// (devices, events, keys opened through the client side) are reached from
// any process its threads attach to. Each handle holds a reference on its
// object.
#include <shared_mutex>

#include "platform/sim/objects/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

constexpr ULONG_PTR kKernelBits = ~static_cast<ULONG_PTR>(0x7FFFFFFF);
constexpr ULONG kInvalidKernelHandle = 0x93;

// The table an entry belongs to.
struct Place {
    HandleTable Table = HandleTable::Client;
    ULONG ProcessId = 0;  // of a process's table
};

struct Entry {
    ObjectHeader* Object = nullptr;
    ACCESS_MASK Granted = 0;
    Place Where;
    // Opened by a kernel-mode caller the counters follow: a driver, or any
    // caller taking a kernel handle.
    bool Counted = false;
    DriverRecord* Owner = nullptr;
};

// The tables share one run of slots, so that no value names entries of two
// tables; a freed slot is the next one taken.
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

// Whether a caller running in processId reaches the entry by a value of that
// form: a kernel handle by a kernel value, its own process's handles and the
// client's by any other.
bool Reaches(const Entry& entry, bool kernel, ULONG processId) {
    switch (entry.Where.Table) {
        case HandleTable::Kernel:
            return kernel;
        case HandleTable::Process:
            return !kernel && entry.Where.ProcessId == processId;
        case HandleTable::Client:
            return !kernel;
    }
    return false;
}

// Null when the handle names no entry the caller reaches. Caller holds the lock.
Entry* Find(Table& table, HANDLE handle, ULONG processId, size_t* index) {
    bool kernel = false;
    if (!Decode(handle, index, &kernel) || *index >= table.Entries.size()) return nullptr;
    Entry& entry = table.Entries[*index];
    if (entry.Object == nullptr || !Reaches(entry, kernel, processId)) return nullptr;
    return &entry;
}

HANDLE Insert(Place where, ObjectHeader* object, ACCESS_MASK granted, DriverRecord* owner) {
    const bool kernel = where.Table == HandleTable::Kernel;
    const bool counted = kernel || owner != nullptr;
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
        table.Entries[index] = Entry{object, granted, where, counted, owner};
    }
    if (counted) {
        table.Opened.fetch_add(1, std::memory_order_relaxed);
        if (owner != nullptr) owner->Handles.fetch_add(1, std::memory_order_relaxed);
    }
    return Encode(index, kernel);
}

NTSTATUS Remove(HANDLE handle, ULONG processId) {
    Table& table = Handles();
    Entry closed;
    {
        std::unique_lock lock(table.Lock);
        size_t index = 0;
        Entry* entry = Find(table, handle, processId, &index);
        if (entry == nullptr) return STATUS_INVALID_HANDLE;
        closed = *entry;
        *entry = Entry{};
        table.Free.push_back(index);
    }
    if (closed.Counted) {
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

}  // namespace

bool IsKernelHandle(HANDLE handle) {
    return (reinterpret_cast<ULONG_PTR>(handle) & kKernelBits) == kKernelBits;
}

HANDLE CreateHandle(ObjectHeader* object, ACCESS_MASK granted, HandleTable table) {
    return Insert(Place{table, CurrentProcessId()}, object, granted, CurrentDriver());
}

NTSTATUS CloseHandle(HANDLE handle) { return Remove(handle, CurrentProcessId()); }

HANDLE CreateClientHandle(ULONG processId, ObjectHeader* object, ACCESS_MASK granted) {
    return Insert(Place{HandleTable::Process, processId}, object, granted, nullptr);
}

NTSTATUS CloseClientHandle(ULONG processId, HANDLE handle) {
    if (IsKernelHandle(handle)) return STATUS_INVALID_HANDLE;
    return Remove(handle, processId);
}

ObjectHeader* ReferenceHandle(HANDLE handle, ACCESS_MASK* granted) {
    Table& table = Handles();
    std::shared_lock lock(table.Lock);
    size_t index = 0;
    Entry* entry = Find(table, handle, CurrentProcessId(), &index);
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
        if (entry.Object != nullptr && entry.Owner == driver) {
            const bool kernel = entry.Where.Table == HandleTable::Kernel;
            owned.push_back({Encode(i, kernel), entry.Object->Kind, entry.Object->Name, kernel,
                             entry.Where.ProcessId});
        }
    }
    return owned;
}

void CloseHandlesOwnedBy(DriverRecord* driver) {
    for (const HandleInfo& info : HandlesOwnedBy(driver)) Remove(info.Handle, info.ProcessId);
}

void ResetHandles() {
    std::vector<std::pair<HANDLE, ULONG>> open;
    {
        Table& table = Handles();
        std::shared_lock lock(table.Lock);
        for (size_t i = 0; i < table.Entries.size(); ++i) {
            const Entry& entry = table.Entries[i];
            if (entry.Object != nullptr) {
                open.emplace_back(Encode(i, entry.Where.Table == HandleTable::Kernel),
                                  entry.Where.ProcessId);
            }
        }
    }
    for (const auto& [handle, processId] : open) Remove(handle, processId);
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
    // Without OBJ_KERNEL_HANDLE the handle is the current process's, within
    // reach of every thread of it.
    const bool kernel = (HandleAttributes & OBJ_KERNEL_HANDLE) != 0;
    *Handle = CreateHandle(object, granted, kernel ? HandleTable::Kernel : HandleTable::Process);
    return STATUS_SUCCESS;
}

// A kernel-mode close of a kernel handle that is not open stops the system,
// as the real kernel does; any other bad handle fails the call. The current
// process and thread pseudo-handles (-1, -2) name no table entry.
NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    sim::detail::RequireDocumentedIrql("ZwClose");
    const NTSTATUS status = sim::detail::CloseHandle(Handle);
    const auto value = reinterpret_cast<LONG_PTR>(Handle);
    if (status == STATUS_INVALID_HANDLE && sim::detail::IsKernelHandle(Handle) && value != -1 &&
        value != -2) {
        sim::BugCheck(sim::detail::kInvalidKernelHandle, static_cast<ULONG_PTR>(value), 1);
    }
    return status;
}
