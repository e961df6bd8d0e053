// KfAcquireSpinLock / KfReleaseSpinLock: raise to dispatch level and wait in
// line for the lock, as the kernel's queued spin locks do: waiters line up in
// the order they came and each spins on a cache line of its own; only the
// first in line watches the lock word, instead of all of them, from whom the
// holder would then have to take the line back to release it.
#include "platform/sim/executive/spinlock.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/sim/verifier/internal.h"

namespace sim::detail {
namespace {

// One thread's place in the line of one lock. The lock word points at the
// last node in line; each waiter but the first spins on its own node, which
// the one ahead writes once, when it has the lock and the next is first.
struct alignas(64) QueueNode {
    std::atomic<QueueNode*> Next{nullptr};
    std::atomic<bool> Waiting{false};
    PKSPIN_LOCK Lock = nullptr;  // what the thread holds or waits for; null: free
};

// The calling thread's nodes: one for every lock it holds. A thread holds few
// locks at once, so a short list searched from the front is enough; it also
// says which locks the thread holds, for the verifier's checks.
class ThreadNodes {
public:
    QueueNode* Holding(PKSPIN_LOCK lock) {
        for (const auto& node : nodes_) {
            if (node->Lock == lock) return node.get();
        }
        return nullptr;
    }
    QueueNode* Spare() {
        for (const auto& node : nodes_) {
            if (node->Lock == nullptr) return node.get();
        }
        return nodes_.emplace_back(std::make_unique<QueueNode>()).get();
    }

private:
    std::vector<std::unique_ptr<QueueNode>> nodes_;
};

ThreadNodes& Nodes() {
    thread_local ThreadNodes nodes;
    return nodes;
}

// Waits spinning on the processor, then, still in line, lets the host run
// something else between looks: user-mode threads are preempted, where a
// processor at dispatch level is not, and on a virtual machine a spinning
// processor slows its siblings. Spinning 1024 times before that made 8
// producers slower, not faster, than 64.
constexpr unsigned kSpinsBeforeYield = 64;

template <typename Done>
void WaitUntil(Done&& done) {
    for (unsigned spins = 0; !done(); ++spins) {
        if (spins < kSpinsBeforeYield) {
            CpuRelax();
        } else {
            std::this_thread::yield();
        }
    }
}

// The lock word: the last node in line, with two flags in the low bits
// (nodes are aligned, so they are free): the lock is held, and the first in
// line has waited long.
constexpr ULONG_PTR kHeld = 1;
constexpr ULONG_PTR kFirstWaitedLong = 2;
constexpr ULONG_PTR kFlags = kHeld | kFirstWaitedLong;
// How often the first in line may find the lock taken before it claims the
// next turn.
constexpr unsigned kTurnsBeforeClaim = 64;

QueueNode* LastInLine(ULONG_PTR word) { return reinterpret_cast<QueueNode*>(word & ~kFlags); }

}  // namespace

void LockWord(PKSPIN_LOCK lock, const char* routine) {
    ThreadNodes& nodes = Nodes();
    if (nodes.Holding(lock) != nullptr) {
        VerifierStop("spin lock acquired recursively", routine);
    }
    QueueNode* node = nodes.Spare();
    node->Lock = lock;
    std::atomic_ref<ULONG_PTR> word(*lock);
    ULONG_PTR seen = word.load(std::memory_order_relaxed);
    // A free lock is taken at once, even with a line waiting: a waiter that
    // the host preempted in line must not hold up the threads that run. Only
    // once the first in line has waited long is the next turn its own.
    while ((seen & kFlags) == 0) {
        if (word.compare_exchange_weak(seen, seen | kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
            return;
        }
    }

    // Join the line; all but its first wait on their own node.
    node->Next.store(nullptr, std::memory_order_relaxed);
    node->Waiting.store(true, std::memory_order_relaxed);
    while (!word.compare_exchange_weak(seen, (seen & kFlags) | reinterpret_cast<ULONG_PTR>(node),
                                       std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    if (QueueNode* ahead = LastInLine(seen)) {
        ahead->Next.store(node, std::memory_order_release);
        WaitUntil([node] { return !node->Waiting.load(std::memory_order_acquire); });
    }

    // First in line: the only waiter that watches the lock word.
    for (unsigned turns = 0;; ++turns) {
        if (turns == kTurnsBeforeClaim) {
            word.fetch_or(kFirstWaitedLong, std::memory_order_relaxed);
        }
        WaitUntil([&] {
            seen = word.load(std::memory_order_relaxed);
            return (seen & kHeld) == 0;
        });
        // Taking the lock ends the claim; alone in line, it empties the line.
        const ULONG_PTR taken =
            LastInLine(seen) == node ? kHeld : (seen & ~kFirstWaitedLong) | kHeld;
        if (!word.compare_exchange_strong(seen, taken, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
            continue;  // someone joined the line, or took the lock first
        }
        if (taken != kHeld) {
            // The next in line becomes first, once it has said who it is.
            QueueNode* next = nullptr;
            WaitUntil([&] {
                next = node->Next.load(std::memory_order_acquire);
                return next != nullptr;
            });
            next->Waiting.store(false, std::memory_order_release);
        }
        return;
    }
}

void UnlockWord(PKSPIN_LOCK lock, const char* routine) {
    QueueNode* node = Nodes().Holding(lock);
    if (node == nullptr) {
        VerifierStop("spin lock released by a thread that does not hold it", routine);
    }
    node->Lock = nullptr;
    std::atomic_ref<ULONG_PTR>(*lock).fetch_and(~kHeld, std::memory_order_release);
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
