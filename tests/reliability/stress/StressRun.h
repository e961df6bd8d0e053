// The exactly-once workload: 16 producers in four processes set values that
// carry their producer and sequence number, four clients poll the registry
// device with different buffers (one cut off half way through its copies),
// the clients fall silent now and then so that the gate refuses and the
// purge runs, two threads churn processes while two clients poll the
// process device, and each driver is unloaded while its producers still
// run. What every thread saw and every ledger of frees is handed back for
// the accounting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reliability/stress/FreeLedger.h"

namespace quorvel::reliability {

struct StressConfig {
    uint32_t Producers = 16;
    uint64_t Records = 20000;  // set values to make before the unload, about
    int Silences = 3;
    uint32_t ChurnThreads = 2;
};

struct RegistryClientSeen {
    std::string Kind;
    FreeLedger Freed;                  // what its successful polls let go
    std::vector<ValueId> Decoded;      // what its successful polls delivered
    std::vector<ValueId> SeenInFault;  // whole in its buffer when a copy faulted
    uint64_t Polls = 0;
    uint64_t Faults = 0;
    uint64_t TooSmall = 0;
    uint64_t Unexpected = 0;  // records not as produced, or another status
};

struct ProcessClientSeen {
    FreeLedger Freed;
    std::vector<ProcessEventId> Decoded;
    std::vector<ProcessEventId> SeenInFault;
    uint64_t Polls = 0;
    uint64_t Faults = 0;
    uint64_t Unexpected = 0;
};

struct StressSeen {
    std::vector<uint32_t> Produced;         // per producer: sequences 0 .. n-1 were set
    std::vector<FreeLedger> ProducerFrees;  // freed in the producers' threads
    std::vector<RegistryClientSeen> RegistryClients;
    std::vector<ProcessClientSeen> ProcessClients;
    std::vector<std::vector<ProcessEventId>> Churned;  // per churn thread, in order
    FreeLedger RegistryUnload;
    FreeLedger ProcessUnload;
    FreeLedger DispatchLevel;  // the purge
    FreeLedger Unclaimed;      // any other thread
    uint64_t PurgeWarnings = 0;
    uint64_t SilencesKept = 0;
    std::vector<std::string> Leftovers;  // of both unloads
};

// Runs on a fresh kernel and leaves nothing loaded.
StressSeen RunStress(const StressConfig& config);

}  // namespace quorvel::reliability
