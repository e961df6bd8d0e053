// Adding and removing registrations of a callback chain.
#include "platform/sim/executive/callbackchain.h"

namespace sim::detail {

bool CallbackChain::Add(void* routine, void* context, DriverRecord* owner, LONGLONG cookie) {
    std::lock_guard lock(lock_);
    if (count_.load() >= limit_) return false;
    auto block = std::make_unique<CallbackBlock>();
    block->Routine = routine;
    block->Context = context;
    block->Owner = owner;
    block->Cookie = cookie;
    CallbackBlock* added = block.get();
    blocks_.push_back(std::move(block));
    if (tail_ != nullptr) {
        tail_->Next.store(added);
    } else {
        head_.store(added);
    }
    tail_ = added;
    count_.fetch_add(1);
    return true;
}

bool CallbackChain::Remove(const std::function<bool(const CallbackBlock&)>& match,
                           DriverRecord** owner) {
    CallbackBlock* found = nullptr;
    std::unique_ptr<CallbackBlock> owned;
    {
        std::lock_guard lock(lock_);
        CallbackBlock* previous = nullptr;
        for (CallbackBlock* block = head_.load(); block != nullptr; block = block->Next.load()) {
            if (match(*block)) {
                found = block;
                break;
            }
            previous = block;
        }
        if (found == nullptr) return false;
        if (RunningCallback::IsRunning(found)) {
            VerifierStop("routine removed from inside a call of itself",
                         "the removal would wait for itself forever");
        }
        found->Removed.store(true);
        // The block keeps its own link, so a caller standing on it goes on.
        CallbackBlock* next = found->Next.load();
        if (previous != nullptr) {
            previous->Next.store(next);
        } else {
            head_.store(next);
        }
        if (tail_ == found) tail_ = previous;
        count_.fetch_sub(1);
        // Held here while the calls in progress end: no one else frees it.
        for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
            if (it->get() == found) {
                owned = std::move(*it);
                blocks_.erase(it);
                break;
            }
        }
    }
    // A call that ends after this reads Removed as set and bumps CallsEnded.
    for (uint32_t ended = found->CallsEnded.load(); !found->Active.Idle();
         ended = found->CallsEnded.load()) {
        found->CallsEnded.wait(ended);
    }
    if (owner != nullptr) *owner = found->Owner;
    std::lock_guard lock(lock_);
    removed_.push_back(std::move(owned));
    retired_.store(removed_.size());
    FreeRetired();
    return true;
}

void CallbackChain::FreeRetired() {
    // A walk that begins after this reading starts from the head and meets
    // only linked blocks; one still going may stand on any removed block.
    if (removed_.empty() || !walkers_.Idle()) return;
    removed_.clear();
    retired_.store(0);
}

size_t CallbackChain::Retired() { return retired_.load(); }

std::vector<CallbackBlock*> CallbackChain::BlocksOf(DriverRecord* owner) {
    std::vector<CallbackBlock*> owned;
    std::lock_guard lock(lock_);
    for (CallbackBlock* block = head_.load(); block != nullptr; block = block->Next.load()) {
        if (block->Owner == owner) owned.push_back(block);
    }
    return owned;
}

void CallbackChain::Reset() {
    std::lock_guard lock(lock_);
    head_.store(nullptr);
    tail_ = nullptr;
    count_.store(0);
    blocks_.clear();
    removed_.clear();
    retired_.store(0);
}

}  // namespace sim::detail
