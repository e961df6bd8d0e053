// The simulated user address space: one region reserved without access at
// first use, pages committed block by block, each block followed by an
// unmapped guard page so that running off its end faults.
#include "platform/sim/io/usermemory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace sim::detail {
namespace {

// 256 MiB of address space, which costs no memory until pages are touched. States has one entry
// for each of the region's kPages pages.
constexpr size_t kRegionBytes = size_t{256} << 20;
constexpr size_t kPages = kRegionBytes / kPageSize;

// Lock guards FreeRuns and Blocks and orders the writers of States. Page numbers count from Base,
// and FreeRuns counts guard pages while Blocks does not.
struct Region {
    char* Base = nullptr;
    // Read without the lock by the probe; written under it.
    std::unique_ptr<std::atomic<uint8_t>[]> States;
    std::mutex Lock;
    // Sorted by first page, so that ReturnRun finds both neighbours of a run. Two runs never
    // touch, because ReturnRun merges them.
    std::map<size_t, size_t> FreeRuns;          // first page -> pages
    std::unordered_map<size_t, size_t> Blocks;  // first page -> pages, guard not counted
};

// Reads errno, so it must directly follow the failed call.
[[noreturn]] void SystemFailure(const char* what) {
    VerifierStop("user address space", std::string(what) + ": " + std::strerror(errno));
}

// Set up once, on the first call from whichever thread comes first, and never deleted, so it stays
// usable while static objects are destroyed.
Region& User() {
    static Region* region = [] {
        auto* r = new Region;
        void* base = mmap(nullptr, kRegionBytes, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) SystemFailure("mmap");
        r->Base = static_cast<char*>(base);
        // make_unique zeroes the array, and zero is UserPage::Free.
        r->States = std::make_unique<std::atomic<uint8_t>[]>(kPages);
        r->FreeRuns[0] = kPages;
        return r;
    }();
    return *region;
}

// Callers hold the lock. The release store pairs with the acquire load in UserPageAt.
void SetStates(Region& r, size_t first, size_t pages, UserPage state) {
    for (size_t i = first; i < first + pages; ++i) {
        r.States[i].store(static_cast<uint8_t>(state), std::memory_order_release);
    }
}

int Protection(PageAccess access) {
    switch (access) {
        case PageAccess::ReadWrite:
            return PROT_READ | PROT_WRITE;
        case PageAccess::ReadOnly:
            return PROT_READ;
        case PageAccess::NoAccess:
            return PROT_NONE;
    }
    return PROT_NONE;
}

UserPage StateOf(PageAccess access) {
    switch (access) {
        case PageAccess::ReadWrite:
            return UserPage::ReadWrite;
        case PageAccess::ReadOnly:
            return UserPage::ReadOnly;
        case PageAccess::NoAccess:
            return UserPage::NoAccess;
    }
    return UserPage::NoAccess;
}

// Merges the run with free neighbours on both sides. With free runs 0 (4 pages) and 10 (6 pages),
// returning 6 pages at 4 first absorbs the run at 10, giving 12 pages, then extends the run at 0
// to 16.
void ReturnRun(Region& r, size_t first, size_t pages) {
    auto next = r.FreeRuns.lower_bound(first);
    if (next != r.FreeRuns.end() && first + pages == next->first) {
        pages += next->second;
        next = r.FreeRuns.erase(next);
    }
    if (next != r.FreeRuns.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second == first) {
            previous->second += pages;
            return;
        }
    }
    r.FreeRuns.emplace(first, pages);
}

}  // namespace

// Takes no lock, so the answer may be out of date once another thread allocates, protects or
// frees.
UserPage UserPageAt(const void* address) {
    if (!IsUserRange(address, 1)) return UserPage::Free;
    Region& r = User();
    const size_t page = static_cast<size_t>(static_cast<const char*>(address) - r.Base) / kPageSize;
    return static_cast<UserPage>(r.States[page].load(std::memory_order_acquire));
}

// Every pointer from UserAlloc is invalid afterwards, while the region keeps its address. Dropping
// the pages makes later blocks read as zero.
void ResetUserMemory() {
    Region& r = User();
    std::lock_guard lock(r.Lock);
    if (mprotect(r.Base, kRegionBytes, PROT_NONE) != 0) SystemFailure("mprotect");
    madvise(r.Base, kRegionBytes, MADV_DONTNEED);
    SetStates(r, 0, kPages, UserPage::Free);
    r.FreeRuns.clear();
    r.FreeRuns[0] = kPages;
    r.Blocks.clear();
}

}  // namespace sim::detail

namespace sim {

using detail::Region;
using detail::User;
using detail::UserPage;

void* UserAlloc(size_t bytes) {
    // Rounds up to whole pages: kPageSize + 1 bytes take 2 pages and reserve 3. A request for 0
    // bytes still gets a page, and so an address of its own.
    const size_t pages = bytes == 0 ? 1 : (bytes + kPageSize - 1) / kPageSize;
    const size_t reserved = pages + 1;  // and the guard page
    Region& r = User();
    std::lock_guard lock(r.Lock);
    // First fit, from the lowest address.
    auto run = r.FreeRuns.begin();
    while (run != r.FreeRuns.end() && run->second < reserved) ++run;
    if (run == r.FreeRuns.end()) {
        VerifierStop("user address space exhausted", std::to_string(bytes) + " bytes asked for");
    }
    const size_t first = run->first;
    const size_t left = run->second - reserved;
    r.FreeRuns.erase(run);
    if (left != 0) r.FreeRuns.emplace(first + reserved, left);
    char* address = r.Base + first * kPageSize;
    // The guard page is left out here and in SetStates: it keeps PROT_NONE and stays Free, so
    // UserProtect refuses a range that reaches it.
    if (mprotect(address, pages * kPageSize, PROT_READ | PROT_WRITE) != 0) {
        detail::SystemFailure("mprotect");
    }
    detail::SetStates(r, first, pages, UserPage::ReadWrite);
    r.Blocks.emplace(first, pages);
    return address;
}

void UserFree(void* address) {
    Region& r = User();
    std::lock_guard lock(r.Lock);
    // end() stands for every refusal: an address outside the region, one inside a page, one that
    // starts no block, or a block already freed.
    auto block = r.Blocks.end();
    if (IsUserRange(address, 1)) {
        const size_t offset = static_cast<size_t>(static_cast<char*>(address) - r.Base);
        if (offset % kPageSize == 0) block = r.Blocks.find(offset / kPageSize);
    }
    if (block == r.Blocks.end()) VerifierStop("UserFree", "not a block from UserAlloc");
    const size_t first = block->first;
    const size_t pages = block->second;
    r.Blocks.erase(block);
    char* start = r.Base + first * kPageSize;
    // Dropping the pages also zero-fills them for their next owner.
    madvise(start, pages * kPageSize, MADV_DONTNEED);
    // Free pages must be inaccessible before their run goes back, since UserAlloc opens only the
    // block and relies on the guard being closed.
    if (mprotect(start, pages * kPageSize, PROT_NONE) != 0) detail::SystemFailure("mprotect");
    detail::SetStates(r, first, pages, UserPage::Free);
    detail::ReturnRun(r, first, pages + 1);
}

// Works on whole pages: 2 bytes at offset kPageSize - 1 change pages 0 and 1.
void UserProtect(void* address, size_t bytes, PageAccess access) {
    if (bytes == 0) return;
    if (!IsUserRange(address, bytes)) VerifierStop("UserProtect", "not user memory");
    Region& r = User();
    std::lock_guard lock(r.Lock);
    const size_t offset = static_cast<size_t>(static_cast<char*>(address) - r.Base);
    const size_t first = offset / kPageSize;
    const size_t last = (offset + bytes - 1) / kPageSize;
    // The whole range is checked before anything changes. A NoAccess page passes, so its access
    // can be restored later.
    for (size_t page = first; page <= last; ++page) {
        if (r.States[page].load() == static_cast<uint8_t>(UserPage::Free)) {
            VerifierStop("UserProtect", "pages not allocated with UserAlloc");
        }
    }
    const size_t pages = last - first + 1;
    if (mprotect(r.Base + first * kPageSize, pages * kPageSize, detail::Protection(access)) != 0) {
        detail::SystemFailure("mprotect");
    }
    detail::SetStates(r, first, pages, detail::StateOf(access));
}

bool IsUserRange(const void* address, size_t bytes) {
    Region& r = User();
    const auto start = reinterpret_cast<uintptr_t>(address);
    const auto base = reinterpret_cast<uintptr_t>(r.Base);
    const uintptr_t end = base + detail::kRegionBytes;
    // Compares with the space left instead of computing start + bytes, which could wrap around. A
    // range ending exactly at the region's end is accepted.
    if (start < base || start >= end) return false;
    return bytes <= end - start;
}

}  // namespace sim
