// Events in time order within a bounded window: an event is held until
// events (or polls) more than the window later have been seen, then written.
// Registry records reach the client up to a poll late and process records at
// once, so a few seconds put them in order. An event older than what was
// already written comes too late to be put in its place: it is written at
// once and counted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "client/Event.h"

namespace quorvel::client {

class SortWindow {
public:
    using Sink = std::function<void(const Event&)>;

    // windowTicks: 100-ns units.
    SortWindow(int64_t windowTicks, Sink sink) : window_(windowTicks), sink_(std::move(sink)) {}

    // Orders by UtcTicks; an event without it (its time is not a moment) is
    // written at once.
    void Add(Event event);
    // The clock has reached now (UTC): what is older than the window is due.
    void Advance(int64_t now);
    // Writes everything still held.
    void Flush();

    uint64_t OutOfOrder() const { return outOfOrder_; }
    size_t Held() const { return held_.size(); }

private:
    void WriteUpTo(int64_t newest);

    const int64_t window_;
    Sink sink_;
    std::multimap<int64_t, Event> held_;  // equal times keep their arrival order
    std::optional<int64_t> newest_;
    std::optional<int64_t> written_;  // time of the last event written in order
    uint64_t outOfOrder_ = 0;
};

// The window --sort time uses: five seconds, a few polls.
inline constexpr int64_t kSortWindowTicks = 5 * 10'000'000LL;

}  // namespace quorvel::client
