// The registered routines of one notification source (registry callbacks,
// process notify routines): called without a lock in registration order,
// removed only once no call of the routine is in progress.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sim/kernel_internal.h"

namespace sim::detail {

// One registration. Blocks live until the kernel is reset, so a caller that
// read a block's address just before its removal can still look at it.
struct CallbackBlock {
    void* Routine = nullptr;
    void* Context = nullptr;
    LONGLONG Cookie = 0;
    DriverRecord* Owner = nullptr;
    std::atomic<int> Active{0};  // calls in progress
    std::atomic<bool> Removed{false};
    std::atomic<CallbackBlock*> Next{nullptr};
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
    // Remove waits on.
    template <typename Call>
    void ForEach(Call&& call) {
        for (CallbackBlock* block = head_.load(std::memory_order_acquire); block != nullptr;
             block = block->Next.load(std::memory_order_acquire)) {
            block->Active.fetch_add(1);
            bool more = true;
            if (!block->Removed.load()) {
                RunningCallback running(block);
                more = call(*block);
            }
            if (block->Active.fetch_sub(1) == 1 && block->Removed.load()) {
                block->Active.notify_all();
            }
            if (!more) break;
        }
    }
    size_t Count() const { return count_.load(); }
    // Copies of the registrations a driver made.
    std::vector<CallbackBlock*> BlocksOf(DriverRecord* owner);
    // Forgets every registration; only while no call is in progress.
    void Reset();

private:
    std::mutex lock_;
    std::atomic<CallbackBlock*> head_{nullptr};
    CallbackBlock* tail_ = nullptr;
    std::vector<std::unique_ptr<CallbackBlock>> blocks_;  // every block ever added
    std::atomic<size_t> count_{0};
    const size_t limit_;
};

}  // namespace sim::detail
