// Which way each of the drivers' records left them, seen from the pool: a
// record the driver frees is identified by its bytes, and the thread that
// frees it tells the path. A client thread frees the records its poll
// delivered; a producer's thread those the gate refused; the unloading
// thread those emptied at unload; the kernel's DPC thread, at dispatch
// level, those the purge threw away. Each thread writes its own ledger, so
// that watching adds no ordering between the threads under test.
#pragma once

#include <vector>

#include "reliability/stress/StressRecords.h"

namespace quorvel::reliability {

struct FreeLedger {
    std::vector<ValueId> Values;
    std::vector<ProcessEventId> ProcessEvents;
    // Driver blocks shaped as a record that is no record made here.
    size_t Unknown = 0;
};

// Starts watching the frees of both drivers' blocks (until ResetKernel).
void WatchDriverFrees();

// The calling thread's frees go to ledger while this lives.
class LedgerScope {
public:
    explicit LedgerScope(FreeLedger* ledger);
    ~LedgerScope();
    LedgerScope(const LedgerScope&) = delete;
    LedgerScope& operator=(const LedgerScope&) = delete;

private:
    FreeLedger* previous_;
};

// What threads without a ledger of their own freed: at dispatch level (the
// purge) and below it (nothing should). Call once the kernel is quiet.
FreeLedger TakeDispatchLevelFrees();
FreeLedger TakeUnclaimedFrees();

}  // namespace quorvel::reliability
