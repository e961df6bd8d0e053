// Probing addresses: ProbeForWrite over the user range and MmIsAddressValid.
#include <atomic>
#include <mutex>
#include <set>

#include "platform/sim/io/usermemory.h"
#include "platform/sim/testing.h"
#include "platform/sim/verifier/internal.h"

VOID NTAPI ProbeForWrite(PVOID Address, SIZE_T Length, ULONG Alignment) {
    sim::detail::RequireNoSpinLock("ProbeForWrite");
    sim::detail::RequireDocumentedIrql("ProbeForWrite");
    if (Length == 0) return;
    const auto start = reinterpret_cast<ULONG_PTR>(Address);
    if (Alignment != 0 && (start & (Alignment - 1)) != 0) {
        ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    }
    if (!sim::IsUserRange(Address, Length)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    // The real probe writes each page; the page table says the same without
    // touching the client's memory.
    const ULONG_PTR mask = ~static_cast<ULONG_PTR>(sim::kPageSize - 1);
    const ULONG_PTR lastPage = (start + Length - 1) & mask;
    for (ULONG_PTR page = start & mask;; page += sim::kPageSize) {
        if (sim::detail::UserPageAt(reinterpret_cast<const void*>(page)) !=
            sim::detail::UserPage::ReadWrite) {
            ExRaiseStatus(STATUS_ACCESS_VIOLATION);
        }
        if (page == lastPage) break;
    }
}

namespace {

// One byte read that the sanitizers do not intercept: the address may be
// wild by design, and its fault must reach the guard.
__attribute__((noinline, no_sanitize("address", "thread"))) void TouchByte(
    const volatile unsigned char* address) {
    (void)*address;
}

// Whether a byte of kernel memory can be read, found by reading it under a
// guard: no system call when it can, which is every call a driver makes on
// a live object.
bool KernelByteReadable(const void* address) {
    GUARD_FRAME frame;
    if (sigsetjmp(GuardPush(&frame)->Context, 0) == 0) {
        TouchByte(static_cast<const volatile unsigned char*>(address));
        GuardPop(&frame);
        return true;
    }
    return false;
}

// Kernel pages a test has made "paged out": readable here, but not resident
// as MmIsAddressValid sees them (paged pool, a key body among it, can be).
std::atomic<bool> g_anyNotResident{false};
std::mutex g_notResidentLock;
std::set<uintptr_t> g_notResident;

bool MarkedNotResident(const void* address) {
    if (!g_anyNotResident.load(std::memory_order_acquire)) return false;
    const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~uintptr_t{sim::kPageSize - 1};
    std::lock_guard<std::mutex> lock(g_notResidentLock);
    return g_notResident.count(page) != 0;
}

}  // namespace

void sim::test::SetPageResident(const void* address, bool resident) {
    const uintptr_t page = reinterpret_cast<uintptr_t>(address) & ~uintptr_t{sim::kPageSize - 1};
    std::lock_guard<std::mutex> lock(g_notResidentLock);
    if (resident) {
        g_notResident.erase(page);
    } else {
        g_notResident.insert(page);
    }
    g_anyNotResident.store(!g_notResident.empty(), std::memory_order_release);
}

// User addresses answer from the user page table. Any other address is valid
// when its byte can be read: that is the kernel's non-paged memory here,
// heap, stacks and pool alike.
BOOLEAN NTAPI MmIsAddressValid(PVOID VirtualAddress) {
    sim::detail::RequireDocumentedIrql("MmIsAddressValid");
    if (VirtualAddress == nullptr) return FALSE;
    if (sim::IsUserRange(VirtualAddress, 1)) {
        const sim::detail::UserPage page = sim::detail::UserPageAt(VirtualAddress);
        return page == sim::detail::UserPage::ReadOnly || page == sim::detail::UserPage::ReadWrite;
    }
    if (MarkedNotResident(VirtualAddress)) return FALSE;
    return KernelByteReadable(VirtualAddress) ? TRUE : FALSE;
}
