// The registered routines of one notification source (registry callbacks,
// process notify routines): called without a lock in registration order,
// removed only once no call of the routine is in progress.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sim/executive/rundown.h"
#include "platform/sim/kernel_internal.h"

namespace sim::detail {

// One registration. A removed block is kept until no walk of the chain that
// began before its removal is still going, so a caller that read its address
// just before the removal can still look at it.
struct CallbackBlock {
    void* Routine = nullptr;
    void* Context = nullptr;
    LONGLONG Cookie = 0;
    DriverRecord* Owner = nullptr;
    std::atomic<CallbackBlock*> Next{nullptr};
    std::atomic<bool> Removed{false};
    // Bumped by a call that ends after the removal, to wake the remover.
    std::atomic<uint32_t> CallsEnded{0};
    RundownLanes Active;  // calls in progress
};

// The blocks the calling thread is inside of, innermost first.
struct RunningCallback {
    explicit RunningCallback(const CallbackBlock* block) : Block(block), Outer(Top) { Top = this; }
    ~RunningCallback() { Top = Outer; }
    RunningCallback(const RunningCallback&) = delete;
    RunningCallback& operator=(const RunningCallback&) = delete;

    static bool IsRunning(const CallbackBlock* block) {
        for (const RunningCallback* frame = Top; frame != nullptr; frame = frame->Outer) {
            if (frame->Block == block) return true;
        }
        return false;
    }

    const CallbackBlock* const Block;
    RunningCallback* const Outer;
    static inline thread_local RunningCallback* Top = nullptr;
};

class CallbackChain {
public:
    explicit CallbackChain(size_t limit) : limit_(limit) {}

    // Appends a registration; false when the chain is full.
    bool Add(void* routine, void* context, DriverRecord* owner, LONGLONG cookie);
    // Unlinks the first registration that matches and waits until no call of
    // it is in progress; false when none matches. *owner is who added it.
    bool Remove(const std::function<bool(const CallbackBlock&)>& match, DriverRecord** owner);
    // Calls call(block) for each registration in order while it returns
    // true. Takes no lock: each block's count of calls in progress is what
    // Remove waits on, and the count of walks in progress is what keeps
    // removed blocks from being freed under a walker.
    template <typename Call>
    void ForEach(Call&& call) {
        Walk walk(*this);
        for (CallbackBlock* block = head_.load(); block != nullptr; block = block->Next.load()) {
            const size_t lane = block->Active.Enter();
            bool more = true;
            if (!block->Removed.load()) {
                RunningCallback running(block);
                more = call(*block);
            }
            block->Active.Leave(lane);
            if (block->Removed.load()) {
                block->CallsEnded.fetch_add(1);
                block->CallsEnded.notify_all();
            }
            if (!more) break;
        }
    }
    size_t Count() const { return count_.load(); }
    // Removed blocks not yet freed (a walk was in progress when they went).
    size_t Retired();
    // Copies of the registrations a driver made.
    std::vector<CallbackBlock*> BlocksOf(DriverRecord* owner);
    // Forgets every registration; only while no call is in progress.
    void Reset();

private:
    // A walk in progress. Every link and count is read sequentially
    // consistent, so that a walk that starts after a block's removal was seen
    // with no walk in progress can never reach that block. Walks are counted
    // in their threads' lanes: notifications on many processors share no
    // written line.
    class Walk {
    public:
        explicit Walk(CallbackChain& chain) : chain_(chain), lane_(chain_.walkers_.Enter()) {}
        ~Walk() {
            chain_.walkers_.Leave(lane_);
            if (chain_.retired_.load() != 0) {
                std::lock_guard lock(chain_.lock_);
                chain_.FreeRetired();
            }
        }
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;

    private:
        CallbackChain& chain_;
        const size_t lane_;
    };

    // Frees the removed blocks once no walk is in progress; under lock_.
    void FreeRetired();

    std::mutex lock_;
    std::atomic<CallbackBlock*> head_{nullptr};
    CallbackBlock* tail_ = nullptr;
    std::vector<std::unique_ptr<CallbackBlock>> blocks_;   // the linked ones
    std::vector<std::unique_ptr<CallbackBlock>> removed_;  // unlinked, maybe still walked on
    std::atomic<size_t> count_{0};
    const size_t limit_;
    // Read by every walk, written only by removals: a line of their own.
    alignas(64) std::atomic<size_t> retired_{0};  // removed_.size()
    RundownLanes walkers_;
};

}  // namespace sim::detail
