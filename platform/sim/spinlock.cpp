// KfAcquireSpinLock / KfReleaseSpinLock: raise to dispatch level and spin.
#include "platform/sim/spinlock.h"

#include <atomic>
#include <thread>

namespace sim::detail {
namespace {

ULONG_PTR OwnerToken() {
    // The address of the thread's own state: unique among live threads, never 0.
    return reinterpret_cast<ULONG_PTR>(&CurrentThread());
}

}  // namespace

void LockWord(PKSPIN_LOCK lock, const char* routine) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    const ULONG_PTR me = OwnerToken();
    if (word.load(std::memory_order_relaxed) == me) {
        VerifierStop("spin lock acquired recursively", routine);
    }
    unsigned spins = 0;
    for (;;) {
        ULONG_PTR expected = 0;
        if (word.compare_exchange_weak(expected, me, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
            return;
        }
        if (++spins > 64) {
            std::this_thread::yield();
        }
    }
}

void UnlockWord(PKSPIN_LOCK lock, const char* routine) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    const ULONG_PTR owner = word.load(std::memory_order_relaxed);
    if (owner != OwnerToken()) {
        VerifierStop("spin lock released by a thread that does not hold it", routine);
    }
    word.store(0, std::memory_order_release);
}

}  // namespace sim::detail

using sim::detail::CurrentThread;

KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock) {
    sim::detail::ThreadState& thread = CurrentThread();
    if (thread.Irql > DISPATCH_LEVEL) {
        sim::VerifierStop("called at too high an IRQL", "KfAcquireSpinLock");
    }
    const KIRQL old = thread.Irql;
    thread.Irql = DISPATCH_LEVEL;
    sim::detail::LockWord(SpinLock, "KfAcquireSpinLock");
    ++thread.SpinLocksHeld;
    return old;
}

VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    sim::detail::ThreadState& thread = CurrentThread();
    sim::detail::UnlockWord(SpinLock, "KfReleaseSpinLock");
    if (thread.SpinLocksHeld == 0) {
        sim::VerifierStop("spin lock released by a thread that does not hold it",
                          "KfReleaseSpinLock");
    }
    --thread.SpinLocksHeld;
    if (NewIrql > thread.Irql) {
        sim::VerifierStop("KfReleaseSpinLock raises the IRQL", "KfReleaseSpinLock");
    }
    thread.Irql = NewIrql;
}
