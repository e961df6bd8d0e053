#include "client/SortWindow.h"

namespace quorvel::client {

void SortWindow::Add(Event event) {
    if (!event.UtcTicks) {
        sink_(event);
        return;
    }
    const int64_t t = *event.UtcTicks;
    if (written_ && t < *written_) {
        ++outOfOrder_;
        sink_(event);
        return;
    }
    held_.emplace(t, std::move(event));
    if (!newest_ || t > *newest_) newest_ = t;
    WriteUpTo(*newest_ - window_);
}

void SortWindow::Advance(int64_t now) {
    if (!newest_ || now > *newest_) newest_ = now;
    WriteUpTo(*newest_ - window_);
}

void SortWindow::Flush() {
    if (!held_.empty()) WriteUpTo(held_.rbegin()->first);
}

void SortWindow::WriteUpTo(int64_t limit) {
    while (!held_.empty() && held_.begin()->first <= limit) {
        auto node = held_.extract(held_.begin());
        written_ = node.key();
        sink_(node.mapped());
    }
}

}  // namespace quorvel::client
