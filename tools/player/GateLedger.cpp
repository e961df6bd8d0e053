#include "tools/player/GateLedger.h"

#include "base/CivilTime.h"
#include "registrymonitor/RegistryMonitorPublic.h"

namespace quorvel::player {

namespace {
// The driver admits a record while the last poll is at most this many
// seconds old.
constexpr uint32_t kAdmitMaxGap = REGISTRY_ADMIT_MAX_GAP;
}  // namespace

uint32_t GateLedger::LocalSeconds(int64_t systemTime, int64_t bias) {
    return static_cast<uint32_t>((systemTime - bias) / base::kTicksPerSecond -
                                 base::kSeconds1601To1970);
}

void GateLedger::MarkPoll(int64_t systemTime) { lastPoll_ = LocalSeconds(systemTime, bias_); }

void GateLedger::Delivered(uint64_t records) {
    queued_ = records >= queued_ ? 0 : queued_ - records;
}

uint32_t GateLedger::GapAt(int64_t systemTime) const {
    return LocalSeconds(systemTime, bias_) - lastPoll_;
}

bool GateLedger::Expect(int64_t systemTime, bool playersOwn) {
    ++expected_;
    if (playersOwn) ++playersOwn_;
    if (GapAt(systemTime) > kAdmitMaxGap) {
        ++refused_;
        return false;
    }
    ++queued_;
    return true;
}

void GateLedger::Purge() {
    purged_ += queued_;
    queued_ = 0;
}

}  // namespace quorvel::player
