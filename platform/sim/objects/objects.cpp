// Live kernel objects by body address, their reference counts, and the
// counters of what drivers took and gave back.
#include <shared_mutex>
#include <unordered_map>

#include "base/Utf.h"
#include "platform/sim/executive/readmostlylock.h"
#include "platform/sim/objects/internal.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

// Lookups come from every notification (name queries, event pulses), so
// readers write nothing in common (a read-mostly lock); the table is split so
// that registering and destroying objects seldom meet.
constexpr size_t kShards = 16;

// ByBody holds plain pointers and no references. An entry lasts until Destroy erases it, just
// before the header is deleted.
struct Shard {
    ReadMostlyLock Lock;
    std::unordered_map<const void*, ObjectHeader*> ByBody;
};

// Never destroyed: objects may still be let go while the process exits.
Shard* Shards() {
    static Shard* shards = new Shard[kShards];
    return shards;
}

// The shift drops the low four bits, which alignment tends to make alike, and the XOR mixes in
// higher ones. Body 0x1230 gives bits 0x123, then 0x123 ^ 0x2 = 0x121, so shard 1.
Shard& ShardOf(const void* body) {
    auto bits = reinterpret_cast<uintptr_t>(body) >> 4;
    return Shards()[(bits ^ (bits >> 7)) % kShards];
}

// Totals over all drivers, changed only while a driver is current; each driver's own balance is in
// its DriverRecord.
struct Counters {
    std::atomic<int64_t> ReferencesTaken{0};
    std::atomic<int64_t> ReferencesReleased{0};
};

Counters& ReferenceCounters() {
    static Counters* counters = new Counters;
    return *counters;
}

// The entry goes before the delete, so no lookup can find a freed header. It is erased only if it
// maps to this very object, which leaves another header registered under the same body in place.
// The destructor runs outside the shard lock.
void Destroy(ObjectHeader* object) {
    Shard& shard = ShardOf(object->Body());
    {
        std::unique_lock lock(shard.Lock);
        auto found = shard.ByBody.find(object->Body());
        if (found != shard.ByBody.end() && found->second == object) shard.ByBody.erase(found);
    }
    delete object;
}

}  // namespace

// Takes no reference: the count of 1 a header starts with is what keeps it alive.
void RegisterObject(ObjectHeader* object) {
    const void* body = object->Body();
    Shard& shard = ShardOf(body);
    std::unique_lock lock(shard.Lock);
    if (!shard.ByBody.emplace(body, object).second) {
        VerifierStop("object registered twice", KindName(object->Kind));
    }
}

// The result carries no reference and the lock is gone on return, so the caller needs some other
// hold on the object while it uses the pointer.
ObjectHeader* LookupObject(const void* body) {
    if (body == nullptr) return nullptr;
    Shard& shard = ShardOf(body);
    std::shared_lock lock(shard.Lock);
    auto found = shard.ByBody.find(body);
    return found == shard.ByBody.end() ? nullptr : found->second;
}

// Relaxed order is enough because the caller already has a reference, or a lock that keeps one in
// place.
void AddReference(ObjectHeader* object) {
    object->References.fetch_add(1, std::memory_order_relaxed);
}

// fetch_sub returns the old count: 1 leaves 0 and destroys the object, 0 leaves -1 and stops the
// system. The acquire-release order lets the deleting thread see what other holders wrote before
// they let go.
void ReleaseReference(ObjectHeader* object) {
    const long left = object->References.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        Destroy(object);
    } else if (left < 0) {
        // REFERENCE_BY_POINTER: more releases than references.
        BugCheck(0x18, 0, reinterpret_cast<ULONG_PTR>(object->Body()), 0,
                 static_cast<ULONG_PTR>(left));
    }
}

void ReferenceObject(ObjectHeader* object) {
    AddReference(object);
    if (DriverRecord* driver = CurrentDriver()) {
        driver->References.fetch_add(1, std::memory_order_relaxed);
        ReferenceCounters().ReferencesTaken.fetch_add(1, std::memory_order_relaxed);
    }
}

// Charged to the driver running now, whichever one took the reference. The object may be gone once
// the release returns.
void DereferenceObject(ObjectHeader* object) {
    if (DriverRecord* driver = CurrentDriver()) {
        driver->References.fetch_sub(1, std::memory_order_relaxed);
        ReferenceCounters().ReferencesReleased.fetch_add(1, std::memory_order_relaxed);
    }
    ReleaseReference(object);
}

// Shards are locked one after another, not together, so an object registered in a shard already
// passed is missed.
void ForEachObject(const std::function<void(ObjectHeader*)>& visit) {
    for (size_t i = 0; i < kShards; ++i) {
        Shard& shard = Shards()[i];
        std::shared_lock lock(shard.Lock);
        for (auto& [body, object] : shard.ByBody) visit(object);
    }
}

void ForgetCreator(DriverRecord* driver) {
    for (size_t i = 0; i < kShards; ++i) {
        Shard& shard = Shards()[i];
        // Exclusive, unlike in ForEachObject, because Creator is written here while visitors there
        // may be reading it.
        std::unique_lock lock(shard.Lock);
        for (auto& [body, object] : shard.ByBody) {
            if (object->Creator == driver) object->Creator = nullptr;
        }
    }
}

// Clears the totals only; the References count in each DriverRecord stays as it is.
void ResetObjectCounters() {
    ReferenceCounters().ReferencesTaken = 0;
    ReferenceCounters().ReferencesReleased = 0;
}

// Handles go first, while the names of temporary objects are still there for their last close to
// remove. Objects that something else still references stay registered.
void ResetObjects() {
    ResetHandles();
    ResetNamespace();
    ResetObjectCounters();
}

const char* KindName(ObjectKind kind) {
    switch (kind) {
        case ObjectKind::Device:
            return "Device";
        case ObjectKind::SymbolicLink:
            return "SymbolicLink";
        case ObjectKind::Event:
            return "Event";
        case ObjectKind::Key:
            return "Key";
        case ObjectKind::Process:
            return "Process";
        case ObjectKind::File:
            return "File";
    }
    // Reached only by a value outside the enum. With no default case, compilers can warn when a
    // new kind is not handled.
    return "Object";
}

std::string Narrow(std::u16string_view text) { return quorvel::base::Utf16ToUtf8Lossy(text); }

}  // namespace sim::detail

namespace sim {

// The four counters are read one by one, so they need not belong to the same instant while drivers
// are running.
ObjectCounters KernelObjectCounters() {
    ObjectCounters counters;
    detail::HandleCounters(&counters.HandlesOpened, &counters.HandlesClosed);
    counters.ReferencesTaken = detail::ReferenceCounters().ReferencesTaken.load();
    counters.ReferencesReleased = detail::ReferenceCounters().ReferencesReleased.load();
    return counters;
}

}  // namespace sim

LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object) {
    sim::detail::RequireDocumentedIrql("ObfDereferenceObject");
    sim::detail::ObjectHeader* header = sim::detail::LookupObject(Object);
    if (header == nullptr) {
        sim::VerifierStop("dereferencing something that is not a live object",
                          "ObfDereferenceObject");
    }
    // Read before the dereference, which may delete the header. With 3 references the caller gets
    // 2; other threads may change the count in between.
    const LONG_PTR left = header->References.load(std::memory_order_relaxed) - 1;
    sim::detail::DereferenceObject(header);
    return left;
}
