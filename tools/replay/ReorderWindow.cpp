#include "tools/replay/ReorderWindow.h"

namespace quorvel::replay {

void ReorderWindow::Push(workload::Step&& step) {
    if (released_ && step.Time < lastReleased_) ++late_;
    held_.push({std::move(step), sequence_++});
    if (held_.size() > capacity_) Release();
}

void ReorderWindow::Flush() {
    while (!held_.empty()) Release();
}

void ReorderWindow::Release() {
    // The queue's top is const: its step is moved out just before the pop.
    Held& top = const_cast<Held&>(held_.top());
    workload::Step step = std::move(top.Step);
    held_.pop();
    if (!released_ || step.Time > lastReleased_) lastReleased_ = step.Time;
    released_ = true;
    emit_(std::move(step));
}

}  // namespace quorvel::replay
