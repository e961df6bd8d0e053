#include "tools/player/Worker.h"

#include "platform/sim/sim.h"

namespace quorvel::player {

Worker::Worker(uint32_t processId) : processId_(processId), thread_([this] { Loop(); }) {}

Worker::~Worker() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Worker::Post(std::function<void()> task) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !busy_; });
    task_ = std::move(task);
    busy_ = true;
    changed_.notify_all();
}

void Worker::Wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !busy_; });
}

bool Worker::Idle() {
    std::lock_guard guard(lock_);
    return !busy_;
}

void Worker::Loop() {
    sim::AttachToProcess attached(processId_);
    std::unique_lock guard(lock_);
    for (;;) {
        changed_.wait(guard, [this] { return stop_ || (busy_ && task_); });
        if (stop_ && !busy_) return;
        std::function<void()> task = std::move(task_);
        task_ = nullptr;
        guard.unlock();
        task();
        guard.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace quorvel::player
