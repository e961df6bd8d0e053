// The player's own count of registry records: how many the drivers should
// make for what the player did, how many the freshness gate refuses (the
// player knows when the client last polled), and how many a purge throws
// away (every record admitted since the last poll, when the purge warning
// comes). The drivers report none of this to the client.
#pragma once

#include <cstdint>

namespace quorvel::player {

class GateLedger {
public:
    explicit GateLedger(int64_t timeZoneBias) : bias_(timeZoneBias) {}

    // A request with the registry poll code, or the driver's mark at load.
    void MarkPoll(int64_t systemTime);
    // What the poll after the mark delivered: those left the queue.
    void Delivered(uint64_t records);
    // A record the drivers should make now. True when the gate admits it.
    bool Expect(int64_t systemTime, bool playersOwn);
    // The purge warning was printed: the queue was emptied.
    void Purge();

    uint64_t Expected() const { return expected_; }
    uint64_t Refused() const { return refused_; }
    uint64_t Purged() const { return purged_; }
    uint64_t PlayersOwn() const { return playersOwn_; }
    uint64_t Queued() const { return queued_; }
    // Seconds since the last poll, as the gate computes them (unsigned).
    uint32_t GapAt(int64_t systemTime) const;

    // The gate's local seconds since 1970 for a system time.
    static uint32_t LocalSeconds(int64_t systemTime, int64_t bias);

private:
    int64_t bias_;
    uint32_t lastPoll_ = 0;
    uint64_t expected_ = 0;
    uint64_t refused_ = 0;
    uint64_t purged_ = 0;
    uint64_t playersOwn_ = 0;
    uint64_t queued_ = 0;
};

}  // namespace quorvel::player
