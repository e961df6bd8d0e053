// KfAcquireSpinLock / KfReleaseSpinLock: raise to dispatch level and spin.
#include "platform/sim/executive/spinlock.h"

#include <atomic>
#include <thread>

#include "platform/sim/verifier/internal.h"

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
    ULONG_PTR seen = word.load(std::memory_order_relaxed);
    if (seen == me) {
        VerifierStop("spin lock acquired recursively", routine);
    }
    unsigned spins = 0;
    for (;;) {
        if (seen == 0 && word.compare_exchange_weak(seen, me, std::memory_order_acquire,
                                                    std::memory_order_relaxed)) {
            return;
        }
        // Wait by reading only: the waiters then share the line instead of
        // taking it from each other (and from the holder) at every turn.
        // Spinning for long means the holder is not running: let it run.
        if (++spins > 64) {
            std::this_thread::yield();
        } else {
            CpuRelax();
        }
        seen = word.load(std::memory_order_relaxed);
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
    sim::detail::RequireDocumentedIrql("KfAcquireSpinLock");
    sim::detail::ThreadState& thread = CurrentThread();
    const KIRQL old = thread.Irql;
    thread.Irql = DISPATCH_LEVEL;
    sim::detail::LockWord(SpinLock, "KfAcquireSpinLock");
    ++thread.SpinLocksHeld;
    return old;
}

VOID FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    sim::detail::RequireDocumentedIrql("KfReleaseSpinLock");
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
