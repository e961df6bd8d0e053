// Pool: tagged blocks with per-tag and per-driver accounting, tag checks on
// free, and fault injection. Accounting is laned (countlanes.h), so that
// producers on many threads neither serialise nor fence on it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/sim/executive/countlanes.h"
#include "platform/sim/executive/internal.h"
#include "platform/sim/executive/threadstate.h"
#include "platform/sim/testing.h"
#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

constexpr ULONG kLiveMagic = 0x4C4F4F50;   // "POOL"
constexpr ULONG kFreedMagic = 0x45455246;  // "FREE"
constexpr SIZE_T kPoisonBytes = 4096;

// Kept in front of every block; its size keeps the caller's bytes aligned as
// the real pool aligns them (8 bytes on i386, 16 on x86-64).
struct alignas(2 * sizeof(void*)) BlockHeader {
    ULONG Magic;
    ULONG Tag;
    SIZE_T Size;
    union {
        DriverRecord* Driver;       // counted for the block while it lives
        BlockHeader* NextReturned;  // once freed, on its lane's return list
    };
    uint32_t Lane;   // count lane of the thread that took it from the host
    uint32_t Paged;  // of paged pool: freed only at APC_LEVEL or below
};

// A block freed by another thread than the one that took it from the host
// goes back through that thread: each lane has a list of blocks to give
// back, which its thread empties at its next allocation. The host allocator
// then sees every block freed by the thread that allocated it, and
// producers and the consumer of their records do not fight over its
// arenas. Under AddressSanitizer blocks go back at once, so that a use
// after the free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReturnToOwner = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kReturnToOwner = false;
#else
constexpr bool kReturnToOwner = true;
#endif
#else
constexpr bool kReturnToOwner = true;
#endif
// A line per lane: the consumer pushing onto one producer's list must not
// take the line that the other producers read theirs on.
struct alignas(64) ReturnList {
    std::atomic<BlockHeader*> First{nullptr};
};
ReturnList g_returned[kCountLanes];

// Whether new and freed blocks are filled (SetPoolFill). Read by every
// allocation and free: kept off the lines that are written.
alignas(64) std::atomic<bool> g_fill{true};

void ReturnToOwner(BlockHeader* header) {
    std::atomic<BlockHeader*>& list = g_returned[header->Lane].First;
    BlockHeader* first = list.load(std::memory_order_relaxed);
    do {
        header->NextReturned = first;
    } while (!list.compare_exchange_weak(first, header, std::memory_order_release,
                                         std::memory_order_relaxed));
}

void GiveBackReturned(size_t lane) {
    std::atomic<BlockHeader*>& list = g_returned[lane].First;
    if (list.load(std::memory_order_relaxed) == nullptr) return;
    for (BlockHeader* header = list.exchange(nullptr, std::memory_order_acquire);
         header != nullptr;) {
        BlockHeader* next = header->NextReturned;
        std::free(header);
        header = next;
    }
}

struct TagSlot {
    std::atomic<ULONG> Tag{0};
    std::atomic<bool> Used{false};
};

constexpr size_t kTagSlots = 1024;
TagSlot g_tags[kTagSlots];

// One lane's counts: per tag slot, and over all tags.
struct alignas(64) LaneCounts {
    std::atomic<int64_t> TagBlocks[kTagSlots];
    std::atomic<int64_t> TagBytes[kTagSlots];
    std::atomic<int64_t> TotalBlocks;
    std::atomic<int64_t> TotalBytes;
    std::atomic<int64_t> Allocations;
    std::atomic<int64_t> NonPagedBytes;
    std::atomic<int64_t> NonPagedUnflushed;  // not yet in g_nonPagedFlushed
};
LaneCounts g_lanes[kCountLanes + 1];

// The non-paged pool is finite, as the kernel's is: a request beyond the
// limit fails. The check must not put a shared line on every allocation:
// each lane hands its change on to one shared count only once it reaches
// kNonPagedSlack, so that count is off by less than a slack per lane, and
// the lanes are summed exactly only near the limit.
constexpr int64_t kDefaultNonPagedLimit = int64_t{256} << 20;
constexpr int64_t kNonPagedSlack = int64_t{64} << 10;
alignas(64) std::atomic<int64_t> g_nonPagedLimit{kDefaultNonPagedLimit};
alignas(64) std::atomic<int64_t> g_nonPagedFlushed{0};

int64_t SumLanes(std::atomic<int64_t> LaneCounts::*count) {
    int64_t sum = 0;
    for (const LaneCounts& lane : g_lanes) sum += (lane.*count).load(std::memory_order_relaxed);
    return sum;
}

int64_t SumLanes(std::atomic<int64_t> (LaneCounts::*counts)[kTagSlots], size_t slot) {
    int64_t sum = 0;
    for (const LaneCounts& lane : g_lanes) {
        sum += (lane.*counts)[slot].load(std::memory_order_relaxed);
    }
    return sum;
}

TagSlot& SlotFor(ULONG tag) {
    size_t index = (tag * 2654435761u) % kTagSlots;
    for (size_t probe = 0; probe < kTagSlots; ++probe, index = (index + 1) % kTagSlots) {
        TagSlot& slot = g_tags[index];
        if (slot.Used.load(std::memory_order_acquire)) {
            if (slot.Tag.load(std::memory_order_relaxed) == tag) return slot;
            continue;
        }
        // Claim the slot: the tag is written before Used is published.
        static std::mutex claim;
        std::lock_guard<std::mutex> lock(claim);
        if (!slot.Used.load(std::memory_order_relaxed)) {
            slot.Tag.store(tag, std::memory_order_relaxed);
            slot.Used.store(true, std::memory_order_release);
            return slot;
        }
        if (slot.Tag.load(std::memory_order_relaxed) == tag) return slot;
    }
    VerifierStop("pool", "too many distinct pool tags");
}

struct Faults {
    std::mutex Lock;
    std::atomic<bool> Any{false};
    uint64_t FailAt = 0;  // allocation number (1-based from arming) that fails; 0 = none
    uint64_t Seen = 0;
    std::vector<ULONG> Tags;
    std::vector<SIZE_T> Sizes;
    std::function<bool(POOL_TYPE, SIZE_T, ULONG)> Predicate;
    std::function<bool(const PoolRequest&)> RequestPredicate;
};
Faults g_faults;

// Where the request being made comes from: set on entry to the allocation.
thread_local const void* g_requestCaller = nullptr;

// A plain atomic pointer, so that watching the frees adds no ordering
// between the threads that free.
std::atomic<test::PoolFreeObserver> g_freeObserver{nullptr};

bool RequestFails(POOL_TYPE type, SIZE_T size, ULONG tag) {
    std::function<bool(const PoolRequest&)> predicate;
    {
        std::lock_guard<std::mutex> lock(g_faults.Lock);
        predicate = g_faults.RequestPredicate;
    }
    if (!predicate) return false;
    PoolRequest request;
    request.Type = type;
    request.Size = size;
    request.Tag = tag;
    request.Caller = g_requestCaller;
    if (const DriverRecord* driver = CurrentDriver()) request.Driver = driver->Name;
    return predicate(request);
}

bool ShouldFail(POOL_TYPE type, SIZE_T size, ULONG tag) {
    if (!g_faults.Any.load(std::memory_order_acquire)) return false;
    if (RequestFails(type, size, tag)) return true;
    std::function<bool(POOL_TYPE, SIZE_T, ULONG)> predicate;
    {
        std::lock_guard<std::mutex> lock(g_faults.Lock);
        if (g_faults.FailAt != 0 && ++g_faults.Seen == g_faults.FailAt) {
            g_faults.FailAt = 0;
            return true;
        }
        for (ULONG t : g_faults.Tags)
            if (t == tag) return true;
        for (SIZE_T s : g_faults.Sizes)
            if (s == size) return true;
        predicate = g_faults.Predicate;
    }
    return predicate && predicate(type, size, tag);
}

size_t SlotIndexFor(ULONG tag) { return static_cast<size_t>(&SlotFor(tag) - g_tags); }

void Account(const BlockHeader* header, size_t lane, int64_t sign) {
    LaneCounts& counts = g_lanes[lane];
    const size_t slot = SlotIndexFor(header->Tag);
    const int64_t bytes = static_cast<int64_t>(header->Size) * sign;
    AddInLane(counts.TagBlocks[slot], lane, sign);
    AddInLane(counts.TagBytes[slot], lane, bytes);
    AddInLane(counts.TotalBlocks, lane, sign);
    AddInLane(counts.TotalBytes, lane, bytes);
    if (sign > 0) AddInLane(counts.Allocations, lane, 1);
    if (!header->Paged) {
        AddInLane(counts.NonPagedBytes, lane, bytes);
        AddInLane(counts.NonPagedUnflushed, lane, bytes);
        const int64_t unflushed = counts.NonPagedUnflushed.load(std::memory_order_relaxed);
        if (unflushed >= kNonPagedSlack || unflushed <= -kNonPagedSlack) {
            const int64_t moved = lane == kSharedCountLane ? counts.NonPagedUnflushed.exchange(
                                                                 0, std::memory_order_relaxed)
                                                           : unflushed;
            if (lane != kSharedCountLane)
                counts.NonPagedUnflushed.store(0, std::memory_order_relaxed);
            g_nonPagedFlushed.fetch_add(moved, std::memory_order_relaxed);
        }
    }
    if (header->Driver != nullptr) {
        header->Driver->PoolBlocks.Add(lane, sign);
        header->Driver->PoolBytes.Add(lane, bytes);
    }
}

bool NonPagedWithinLimit(SIZE_T bytes) {
    const int64_t limit = g_nonPagedLimit.load(std::memory_order_relaxed);
    const int64_t request = static_cast<int64_t>(bytes);
    const int64_t bound = g_nonPagedFlushed.load(std::memory_order_relaxed) +
                          kNonPagedSlack * static_cast<int64_t>(kCountLanes + 1);
    if (bound <= limit - request) return true;
    return SumLanes(&LaneCounts::NonPagedBytes) <= limit - request;
}

}  // namespace

void ResetPoolFreeObserver() { g_freeObserver.store(nullptr); }

void ResetPool() {
    std::lock_guard<std::mutex> lock(g_faults.Lock);
    g_faults.Any.store(false);
    g_faults.FailAt = 0;
    g_faults.Seen = 0;
    g_faults.Tags.clear();
    g_faults.Sizes.clear();
    g_faults.Predicate = nullptr;
    g_faults.RequestPredicate = nullptr;
    g_nonPagedLimit.store(kDefaultNonPagedLimit, std::memory_order_relaxed);
}

}  // namespace sim::detail

namespace sim {

using detail::g_faults;

PoolUsage PoolUsageForTag(ULONG tag) {
    const size_t slot = detail::SlotIndexFor(tag);
    return PoolUsage{detail::SumLanes(&detail::LaneCounts::TagBlocks, slot),
                     detail::SumLanes(&detail::LaneCounts::TagBytes, slot)};
}

PoolUsage PoolUsageTotal() {
    return PoolUsage{detail::SumLanes(&detail::LaneCounts::TotalBlocks),
                     detail::SumLanes(&detail::LaneCounts::TotalBytes)};
}

size_t PoolBlockOverhead() { return sizeof(detail::BlockHeader); }

void SetNonPagedPoolLimit(int64_t bytes) {
    detail::g_nonPagedLimit.store(bytes, std::memory_order_relaxed);
}

int64_t NonPagedPoolLimit() { return detail::g_nonPagedLimit.load(std::memory_order_relaxed); }

int64_t NonPagedPoolBytes() { return detail::SumLanes(&detail::LaneCounts::NonPagedBytes); }

uint64_t PoolAllocationCount() {
    return static_cast<uint64_t>(detail::SumLanes(&detail::LaneCounts::Allocations));
}

void PoolFailNth(uint64_t n) {
    std::lock_guard<std::mutex> lock(g_faults.Lock);
    g_faults.FailAt = n;
    g_faults.Seen = 0;
    g_faults.Any.store(true, std::memory_order_release);
}

void PoolFailTag(ULONG tag) {
    std::lock_guard<std::mutex> lock(g_faults.Lock);
    g_faults.Tags.push_back(tag);
    g_faults.Any.store(true, std::memory_order_release);
}

void PoolFailSize(SIZE_T size) {
    std::lock_guard<std::mutex> lock(g_faults.Lock);
    g_faults.Sizes.push_back(size);
    g_faults.Any.store(true, std::memory_order_release);
}

void PoolFailWhen(std::function<bool(POOL_TYPE, SIZE_T, ULONG)> predicate) {
    std::lock_guard<std::mutex> lock(g_faults.Lock);
    g_faults.Predicate = std::move(predicate);
    g_faults.Any.store(true, std::memory_order_release);
}

void PoolFailRequestWhen(std::function<bool(const PoolRequest&)> predicate) {
    std::lock_guard<std::mutex> lock(g_faults.Lock);
    g_faults.RequestPredicate = std::move(predicate);
    g_faults.Any.store(true, std::memory_order_release);
}

void PoolClearFaults() { detail::ResetPool(); }

void SetPoolFill(bool fill) { detail::g_fill.store(fill, std::memory_order_relaxed); }

bool PoolFill() { return detail::g_fill.load(std::memory_order_relaxed); }

void test::SetPoolFreeObserver(PoolFreeObserver observer) {
    detail::g_freeObserver.store(observer);
}

}  // namespace sim

using sim::detail::BlockHeader;
using sim::detail::kPoisonBytes;

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    sim::detail::g_requestCaller = __builtin_return_address(0);
    sim::detail::RequireDocumentedIrql("ExAllocatePoolWithTag");
    sim::detail::RequireNoSpinLock("ExAllocatePoolWithTag");
    if (PoolType != NonPagedPool && PoolType != PagedPool) {
        sim::VerifierStop("bad pool type", "ExAllocatePoolWithTag");
    }
    if (PoolType == PagedPool) {
        sim::detail::RequireDocumentedIrql("ExAllocatePoolWithTag (paged pool)");
    }
    // The real verifier stops a request for nothing rather than answer it.
    if (NumberOfBytes == 0) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "ExAllocatePoolWithTag, tag 0x%08x", (unsigned)Tag);
        sim::VerifierStop("pool request for zero bytes", detail);
    }
    if (sim::detail::ShouldFail(PoolType, NumberOfBytes, Tag)) return nullptr;
    if (NumberOfBytes > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    if (PoolType == NonPagedPool && !sim::detail::NonPagedWithinLimit(NumberOfBytes)) {
        return nullptr;
    }
    const size_t lane = sim::detail::CountLane();
    if (lane != sim::detail::kSharedCountLane) sim::detail::GiveBackReturned(lane);
    void* raw = std::malloc(sizeof(BlockHeader) + NumberOfBytes);
    if (raw == nullptr) return nullptr;
    auto* header = static_cast<BlockHeader*>(raw);
    header->Magic = sim::detail::kLiveMagic;
    header->Tag = Tag;
    header->Size = NumberOfBytes;
    header->Driver = sim::detail::CurrentDriver();
    header->Lane = static_cast<uint32_t>(lane);
    header->Paged = PoolType == PagedPool;
    sim::detail::Account(header, lane, +1);
    // Fresh pool is not zeroed: a driver that relies on it should fail tests.
    // The first page is enough to show it and keeps large blocks cheap.
    if (sim::detail::g_fill.load(std::memory_order_relaxed)) {
        std::memset(header + 1, 0xA5, NumberOfBytes < kPoisonBytes ? NumberOfBytes : kPoisonBytes);
    }
    return header + 1;
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    sim::detail::RequireDocumentedIrql("ExFreePoolWithTag");
    sim::detail::RequireNoSpinLock("ExFreePoolWithTag");
    if (P == nullptr) {
        sim::BugCheck(0xC2, 0x46, 0, 0, 0);  // BAD_POOL_CALLER: freeing nothing
    }
    auto* header = static_cast<BlockHeader*>(P) - 1;
    if (header->Magic != sim::detail::kLiveMagic) {
        sim::VerifierStop(
            "pool block freed twice or not from the pool",
            header->Magic == sim::detail::kFreedMagic ? "freed twice" : "not a pool block");
    }
    if (Tag != 0 && Tag != header->Tag) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "block tag 0x%08x, freed with 0x%08x",
                      (unsigned)header->Tag, (unsigned)Tag);
        sim::VerifierStop("pool block freed with the wrong tag", detail);
    }
    if (header->Paged) sim::detail::RequireDocumentedIrql("ExFreePoolWithTag (paged pool)");
    if (const sim::test::PoolFreeObserver observer =
            sim::detail::g_freeObserver.load(std::memory_order_acquire)) {
        observer(P, header->Size, header->Tag);
    }
    header->Magic = sim::detail::kFreedMagic;
    const size_t lane = sim::detail::CountLane();
    sim::detail::Account(header, lane, -1);
    if (sim::detail::g_fill.load(std::memory_order_relaxed)) {
        std::memset(header + 1, 0xDD, header->Size < kPoisonBytes ? header->Size : kPoisonBytes);
    }
    if (sim::detail::kReturnToOwner && header->Lane != lane &&
        header->Lane != sim::detail::kSharedCountLane) {
        sim::detail::ReturnToOwner(header);
    } else {
        std::free(header);
    }
}
