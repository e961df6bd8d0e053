// Exactly once: every value the producers set and every process start and
// exit is delivered to one client once, or is accounted for by the one way
// the driver let its record go (refused by the gate, purged, emptied at
// unload), or came after the driver had unregistered; and a record a
// faulting poll had copied comes again. QUORVEL_RELIABILITY_STRESS_RECORDS
// sets the values made before the unload (20,000 by default),
// QUORVEL_RELIABILITY_STRESS_SILENCES the times the clients fall silent (3).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "platform/sim/sim.h"
#include "reliability/Reliability.h"
#include "reliability/stress/StressRun.h"

namespace quorvel::reliability {
namespace {

// The values double as positions in the table of names below, so the two must keep the same order;
// the printed figures index that table with plain 0 to 3.
enum class Fate { Delivered, Refused, Purged, Emptied };
const char* const kFateNames[] = {"delivered", "refused", "purged", "emptied at unload"};

// Keeps every fate an id was given, not just the last, so that a record let go twice stays
// visible. The registry and process halves of the test each fill one book and then check it
// against what was produced.
template <typename Id>
class FateBook {
public:
    // Appends instead of overwriting: an id listed twice under the same fate counts as repeated
    // too, just like one that was both delivered and purged.
    void Add(const std::vector<Id>& ids, Fate fate) {
        for (const Id& id : ids) fates_[id].push_back(fate);
    }
    // Ids given more than one fate.
    size_t Repeated() const {
        // An entry exists only because Add pushed a fate into it, so a size other than 1 means two
        // or more.
        return std::count_if(fates_.begin(), fates_.end(),
                             [](const auto& entry) { return entry.second.size() != 1; });
    }
    // Null means no ledger held the id. Otherwise it is the first fate added, and the pointer goes
    // into the book, so it should not be kept across a later Add.
    const Fate* FateOf(const Id& id) const {
        const auto found = fates_.find(id);
        return found == fates_.end() ? nullptr : &found->second.front();
    }
    // Counts fates, not ids: an id delivered twice adds 2 here but 1 to Size(). The counts add up
    // to Size() only while Repeated() is 0.
    uint64_t Count(Fate fate) const {
        uint64_t n = 0;
        for (const auto& [id, fates] : fates_) n += std::count(fates.begin(), fates.end(), fate);
        return n;
    }
    size_t Size() const { return fates_.size(); }

private:
    std::map<Id, std::vector<Fate>> fates_;
};

// Takes its own copy, so the caller's list keeps the order in which it was filled.
template <typename Id>
std::vector<Id> Sorted(std::vector<Id> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Of the ids a faulting poll had copied: how many came again to a client.
template <typename Id>
uint64_t Redelivered(const FateBook<Id>& book, const std::vector<Id>& seenInFault,
                     uint64_t* unaccounted) {
    uint64_t again = 0;
    for (const Id& id : seenInFault) {
        const Fate* fate = book.FateOf(id);
        if (fate == nullptr) {
            // Added to the caller's counter, which is not reset here and so has to start at 0.
            ++*unaccounted;
        } else if (*fate == Fate::Delivered) {
            // A record that was copied and later purged, refused or emptied counts neither as
            // redelivered nor as unaccounted for: it has a fate, only not this one. An id seen in
            // two faults is counted twice.
            ++again;
        }
    }
    return again;
}

void ExpectNothingUnknown(const FreeLedger& ledger, const char* where) {
    EXPECT_EQ(ledger.Unknown, 0u) << where;
}

TEST(ExactlyOnceTest, EveryRecordDeliveredOnceOrAccountedFor) {
    // The defaults in the config serve as the fallback when a variable is not set.
    StressConfig config;
    config.Records = static_cast<uint64_t>(
        CountFromEnvironment("QUORVEL_RELIABILITY_STRESS_RECORDS", config.Records));
    config.Silences = static_cast<int>(
        CountFromEnvironment("QUORVEL_RELIABILITY_STRESS_SILENCES", config.Silences));
    sim::ResetKernel();
    const auto start = std::chrono::steady_clock::now();
    // Only the run itself is timed; the checks below work on what it returned.
    const StressSeen seen = RunStress(config);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sim::ResetKernel();
    EXPECT_EQ(seen.Leftovers, std::vector<std::string>{});

    // ---- registry: the ledgers, each by the thread that freed.
    FateBook<ValueId> values;
    uint64_t faults = 0, polls = 0, tooSmall = 0, seenInFault = 0;
    for (const RegistryClientSeen& client : seen.RegistryClients) {
        SCOPED_TRACE(client.Kind);
        EXPECT_EQ(client.Unexpected, 0u);
        ExpectNothingUnknown(client.Freed, "registry client");
        EXPECT_TRUE(client.Freed.ProcessEvents.empty());
        // What a client decoded is exactly what its polls let go.
        EXPECT_EQ(Sorted(client.Decoded), Sorted(client.Freed.Values));
        // The book takes the freed list. The comparison above is of sorted lists with duplicates
        // kept, so decoding a, b, b against freeing a, b already fails there.
        values.Add(client.Freed.Values, Fate::Delivered);
        faults += client.Faults;
        polls += client.Polls;
        tooSmall += client.TooSmall;
        seenInFault += client.SeenInFault.size();
    }
    // A free made on a producer's own thread is what counts as a refusal.
    for (const FreeLedger& refused : seen.ProducerFrees) {
        ExpectNothingUnknown(refused, "producer");
        EXPECT_TRUE(refused.ProcessEvents.empty());
        values.Add(refused.Values, Fate::Refused);
    }
    // These frees came at DISPATCH_LEVEL on threads that had no ledger of their own, which is how
    // a purge is told from the other ways.
    values.Add(seen.DispatchLevel.Values, Fate::Purged);
    values.Add(seen.RegistryUnload.Values, Fate::Emptied);
    ExpectNothingUnknown(seen.DispatchLevel, "purge");
    ExpectNothingUnknown(seen.RegistryUnload, "registry unload");
    // No other thread let a record go.
    EXPECT_TRUE(seen.Unclaimed.Values.empty());
    EXPECT_TRUE(seen.Unclaimed.ProcessEvents.empty());
    ExpectNothingUnknown(seen.Unclaimed, "another thread");
    EXPECT_EQ(values.Repeated(), 0u) << "records that went two ways";

    // Per producer: the values with a record are its first ones, each once;
    // those after them came once the callback was gone.
    uint64_t produced = 0, afterUnregistration = 0;
    for (uint32_t p = 0; p < config.Producers; ++p) {
        // Counts the unbroken run of recorded values from 0. With five values set and fates for 0,
        // 1 and 2, it stops at 3, and values 3 and 4 count as set after unregistration.
        uint32_t recorded = 0;
        while (recorded < seen.Produced[p] && values.FateOf({p, recorded}) != nullptr) ++recorded;
        // No later value may have a fate. If 0, 1 and 3 had one but 2 did not, the count would
        // stop at 2 and value 3 would fail here, so a record lost in the middle is not taken for a
        // late one.
        for (uint32_t s = recorded; s < seen.Produced[p]; ++s) {
            ASSERT_EQ(values.FateOf({p, s}), nullptr)
                << "P" << p << " value " << s << " recorded after " << recorded << " was not";
        }
        produced += seen.Produced[p];
        afterUnregistration += seen.Produced[p] - recorded;
    }
    // In the example of five values, 3 recorded and 2 late make 5. A record with an id that no
    // producer set would raise the size alone and break the sum.
    EXPECT_EQ(values.Size() + afterUnregistration, produced) << "records of values never set";
    uint64_t unaccounted = 0;
    // Gathered over all clients and looked up in the shared book, because it does not matter which
    // client got the record in the end.
    std::vector<ValueId> allSeenInFault;
    for (const RegistryClientSeen& client : seen.RegistryClients) {
        allSeenInFault.insert(allSeenInFault.end(), client.SeenInFault.begin(),
                              client.SeenInFault.end());
    }
    const uint64_t redelivered = Redelivered(values, allSeenInFault, &unaccounted);
    EXPECT_EQ(unaccounted, 0u) << "records a faulted copy lost";

    // Every way a record can go was taken, and the purge said so.
    const uint64_t delivered = values.Count(Fate::Delivered);
    const uint64_t refused = values.Count(Fate::Refused);
    const uint64_t purged = values.Count(Fate::Purged);
    const uint64_t emptied = values.Count(Fate::Emptied);
    // Without these lower bounds a run that never purged or never faulted would pass while proving
    // nothing about those paths.
    EXPECT_GT(delivered, 0u);
    EXPECT_GT(refused, 0u);
    EXPECT_GT(purged, 0u);
    EXPECT_GT(emptied, 0u);
    // A bound on the total, one late value per producer on average, not a check of each producer.
    EXPECT_GE(afterUnregistration, config.Producers);
    EXPECT_GT(faults, 0u);
    EXPECT_GT(seenInFault, 0u);
    // At least one warning per silence kept; a single silence may bring several.
    EXPECT_GE(seen.PurgeWarnings, seen.SilencesKept);
    EXPECT_EQ(seen.SilencesKept, static_cast<uint64_t>(config.Silences));

    // ---- processes: delivered or emptied, in each churn thread's order.
    FateBook<ProcessEventId> events;
    uint64_t processFaults = 0, processPolls = 0;
    std::vector<ProcessEventId> processSeenInFault;
    for (const ProcessClientSeen& client : seen.ProcessClients) {
        EXPECT_EQ(client.Unexpected, 0u);
        ExpectNothingUnknown(client.Freed, "process client");
        EXPECT_TRUE(client.Freed.Values.empty());
        EXPECT_EQ(Sorted(client.Decoded), Sorted(client.Freed.ProcessEvents));
        // Same book as for the registry, but only two fates are ever added to it.
        events.Add(client.Freed.ProcessEvents, Fate::Delivered);
        processFaults += client.Faults;
        processPolls += client.Polls;
        processSeenInFault.insert(processSeenInFault.end(), client.SeenInFault.begin(),
                                  client.SeenInFault.end());
    }
    ExpectNothingUnknown(seen.ProcessUnload, "process unload");
    EXPECT_TRUE(seen.ProcessUnload.Values.empty());
    events.Add(seen.ProcessUnload.ProcessEvents, Fate::Emptied);
    EXPECT_EQ(events.Repeated(), 0u) << "process records that went two ways";
    uint64_t churned = 0, processAfter = 0;
    // Process ids carry no running number to count by, so the position in the thread's own list
    // gives the order. The rule is the one for producers: a recorded run first, then nothing
    // recorded.
    for (const std::vector<ProcessEventId>& thread : seen.Churned) {
        size_t recorded = 0;
        while (recorded < thread.size() && events.FateOf(thread[recorded]) != nullptr) ++recorded;
        for (size_t i = recorded; i < thread.size(); ++i) {
            ASSERT_EQ(events.FateOf(thread[i]), nullptr)
                << "process " << thread[i].ProcessId << " recorded after one that was not";
        }
        churned += thread.size();
        processAfter += thread.size() - recorded;
    }
    // Recorded and late events together must give every start and exit made; an event nobody made
    // would push the sum over.
    EXPECT_EQ(events.Size() + processAfter, churned) << "process records never made";
    uint64_t processUnaccounted = 0;
    const uint64_t processRedelivered =
        Redelivered(events, processSeenInFault, &processUnaccounted);
    EXPECT_EQ(processUnaccounted, 0u);
    const uint64_t processDelivered = events.Count(Fate::Delivered);
    const uint64_t processEmptied = events.Count(Fate::Emptied);
    EXPECT_GT(processDelivered, 0u);
    EXPECT_GT(processEmptied, 0u);
    // Again a total: on average one late event for each churn thread.
    EXPECT_GE(processAfter, seen.Churned.size());

    Figure("registry: " + std::to_string(produced) + " values from " +
           std::to_string(config.Producers) + " producers: " + std::to_string(delivered) + " " +
           kFateNames[0] + ", " + std::to_string(refused) + " " + kFateNames[1] + ", " +
           std::to_string(purged) + " " + kFateNames[2] + " (" +
           std::to_string(seen.PurgeWarnings) + " purges), " + std::to_string(emptied) + " " +
           kFateNames[3] + ", " + std::to_string(afterUnregistration) +
           " after unregistration; none twice");
    Figure("registry: " + std::to_string(polls) + " polls, " + std::to_string(tooSmall) +
           " too small, " + std::to_string(faults) + " faulted half way with " +
           std::to_string(seenInFault) + " records copied, " + std::to_string(redelivered) +
           " of them delivered again");
    Figure("process: " + std::to_string(churned) + " starts and exits: " +
           std::to_string(processDelivered) + " delivered, " + std::to_string(processEmptied) +
           " emptied at unload, " + std::to_string(processAfter) + " after unregistration; " +
           std::to_string(processPolls) + " polls, " + std::to_string(processFaults) +
           " faulted, " + std::to_string(processRedelivered) + " delivered again");
    // Formatted by hand for one decimal; std::to_string would print six.
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f s", seconds);
    Figure(std::string("stress run ") + elapsed);
}

}  // namespace
}  // namespace quorvel::reliability
