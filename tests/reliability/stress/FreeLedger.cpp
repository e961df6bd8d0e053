/*
 * Sorts the pool blocks the two drivers free into ledgers, reading the record's id out of the
 * block as it is freed. A thread inside a LedgerScope fills its own ledger without a lock; other
 * frees go, under one mutex, to one of two shared ledgers chosen by IRQL. WatchDriverFrees empties
 * those two and installs the observer, so it has to run before the frees that are to be counted.
 */
#include "reliability/stress/FreeLedger.h"

#include <mutex>

#include "platform/sim/testing.h"
#include "processmonitor/ProcessMonitorPublic.h"
#include "registrymonitor/RegistryMonitorPublic.h"

namespace quorvel::reliability {
namespace {

thread_local FreeLedger* t_ledger = nullptr;

std::mutex g_sharedLock;
FreeLedger g_dispatchLevel;
FreeLedger g_unclaimed;

// A process record is freed with the link in front of it, in one block.
constexpr size_t kProcessEntryBytes = sizeof(LIST_ENTRY) + PROCESS_EVENT_SIZE;

void Note(FreeLedger* ledger, const void* block, size_t bytes, ULONG tag) {
    const auto* data = static_cast<const uint8_t*>(block);
    if (tag == REGISTRY_MONITOR_POOL_TAG) {
        // Entries, key-name buffers and data copies are no record's shape.
        const std::optional<RegistryRecordView> view = ViewRegistryRecord(data, bytes);
        // A block is a record only if the length it states equals the size freed.
        if (!view || view->Length != bytes) return;
        if (view->Value) {
            ledger->Values.push_back(*view->Value);
        } else {
            // Shaped like a record but with no value id to be read; the tests expect none of
            // these.
            ++ledger->Unknown;
        }
    } else if (tag == PROCESS_MONITOR_POOL_TAG && bytes == kProcessEntryBytes) {
        // The record starts after the link, so the view skips it.
        if (const auto id = ViewProcessRecord(data + sizeof(LIST_ENTRY))) {
            ledger->ProcessEvents.push_back(*id);
        } else {
            ++ledger->Unknown;
        }
    }
}

void Observe(const void* block, size_t bytes, ULONG tag) {
    if (tag != REGISTRY_MONITOR_POOL_TAG && tag != PROCESS_MONITOR_POOL_TAG) return;
    if (t_ledger != nullptr) {
        Note(t_ledger, block, bytes, tag);
        return;
    }
    FreeLedger* shared =
        sim::test::CurrentIrql() >= DISPATCH_LEVEL ? &g_dispatchLevel : &g_unclaimed;
    std::lock_guard<std::mutex> lock(g_sharedLock);
    Note(shared, block, bytes, tag);
}

FreeLedger Take(FreeLedger* shared) {
    std::lock_guard<std::mutex> lock(g_sharedLock);
    // The assignment after the move also clears the plain counter, which a move leaves as it was.
    FreeLedger taken = std::move(*shared);
    *shared = FreeLedger{};
    return taken;
}

}  // namespace

void WatchDriverFrees() {
    Take(&g_dispatchLevel);
    Take(&g_unclaimed);
    sim::test::SetPoolFreeObserver(&Observe);
}

// Remembering the previous ledger lets scopes nest on one thread.
LedgerScope::LedgerScope(FreeLedger* ledger) : previous_(t_ledger) { t_ledger = ledger; }
LedgerScope::~LedgerScope() { t_ledger = previous_; }

FreeLedger TakeDispatchLevelFrees() { return Take(&g_dispatchLevel); }
FreeLedger TakeUnclaimedFrees() { return Take(&g_unclaimed); }

}  // namespace quorvel::reliability
