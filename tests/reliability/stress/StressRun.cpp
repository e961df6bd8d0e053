#include "reliability/stress/StressRun.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/sim/processes/processes.h"
#include "platform/sim/registry/registry.h"
#include "platform/sim/sim.h"
#include "processmonitor/ProcessMonitorPublic.h"
#include "registrymonitor/RegistryMonitorPublic.h"

namespace quorvel::reliability {
namespace {

constexpr size_t kPage = sim::kPageSize;
// Enough records that whatever a faulting poll takes runs past its first page.
constexpr uint64_t kBacklogForFault = kPage / REGISTRY_EVENT_MIN_SIZE + 1;
// Seconds of silence: past the gate's 10, and two purge periods.
constexpr int kSilentSeconds = 31;
// Where a cut-off process poll's record meets the page it cannot write.
constexpr size_t kProcessCut = 1040;

void Spin() { std::this_thread::yield(); }

void WaitUntil(const std::function<bool()>& done) {
    while (!done()) Spin();
}

struct RegistryClientKind {
    const char* Name;
    ULONG Length;
    bool CutOff;  // its second page faults once the probe has passed
};

// Everything the threads share, all of it atomic.
struct Shared {
    explicit Shared(uint32_t producers) : produced(producers) {}
    std::vector<std::atomic<uint32_t>> produced;
    std::atomic<uint64_t> producedTotal{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stopProducers{false};
    std::atomic<uint32_t> producersReady{0};
    std::atomic<bool> stopRegistryClients{false};
    std::atomic<bool> stopProcessClients{false};
    std::atomic<bool> stopChurn{false};
    std::atomic<bool> silence{false};
    std::atomic<uint32_t> parked{0};
    std::atomic<bool> holdForFault{false};
    std::atomic<uint64_t> registryPolls{0};
    std::atomic<uint64_t> registryFaults{0};
    // Paced, each producer sets one value per tick of pace.
    std::atomic<bool> paced{false};
    std::atomic<uint64_t> pace{0};
    // Churn keeps to a share of the values, plus what it is granted.
    std::atomic<uint64_t> churnGranted{0};
    std::vector<std::atomic<uint64_t>> churned = std::vector<std::atomic<uint64_t>>(8);

    // Each producer sets at least one more value. Read before the tick, so
    // that a value set on it counts.
    void WaitEveryProducer() {
        std::vector<uint32_t> seen;
        for (const auto& p : produced) seen.push_back(p.load());
        pace.fetch_add(1);
        for (size_t p = 0; p < produced.size(); ++p) {
            WaitUntil([&] { return produced[p].load() > seen[p]; });
        }
    }
    void WaitEveryChurn(uint32_t threads) {
        std::vector<uint64_t> seen;
        for (uint32_t c = 0; c < threads; ++c) seen.push_back(churned[c].load());
        churnGranted.fetch_add(2);
        for (uint32_t c = 0; c < threads; ++c) {
            WaitUntil([&] { return churned[c].load() > seen[c]; });
        }
    }
};

void Producer(Shared* shared, uint32_t producer, FreeLedger* refused) {
    sim::AttachToProcess process(ProducerProcess(producer));
    HANDLE key = nullptr;
    if (sim::reg::CreateKey(nullptr, ProducerKeyPath(producer), &key) != STATUS_SUCCESS) return;
    shared->producersReady.fetch_add(1);
    WaitUntil([&] { return shared->go.load(); });
    {
        LedgerScope scope(refused);
        uint64_t tick = 0;
        for (uint32_t sequence = 0; !shared->stopProducers.load(); ++sequence) {
            if (shared->paced.load()) {
                WaitUntil([&] {
                    return shared->pace.load() != tick || shared->stopProducers.load() ||
                           !shared->paced.load();
                });
                tick = shared->pace.load();
            }
            const std::vector<uint8_t> data = ValueData({producer, sequence});
            if (sim::reg::SetValue(key, kValueName, REG_BINARY, data.data(),
                                   static_cast<ULONG>(data.size())) != STATUS_SUCCESS) {
                break;
            }
            shared->produced[producer].store(sequence + 1);
            shared->producedTotal.fetch_add(1);
        }
    }
    sim::reg::CloseKey(key);
}

// Every whole record at the start of bytes; false when one was not a value
// as produced.
bool WalkValues(const uint8_t* bytes, size_t length, std::vector<ValueId>* values) {
    size_t offset = 0;
    while (offset < length) {
        const auto view = ViewRegistryRecord(bytes + offset, length - offset);
        if (!view) return offset == length;
        if (!view->Value) return false;
        values->push_back(*view->Value);
        offset += view->Length;
    }
    return true;
}

void RegistryClient(Shared* shared, const RegistryClientKind& kind, RegistryClientSeen* seen) {
    seen->Kind = kind.Name;
    LedgerScope scope(&seen->Freed);
    HANDLE client = nullptr;
    if (sim::ClientOpen(QUORVEL_REGISTRY_LINK_NAME, GENERIC_READ | GENERIC_WRITE,
                        sim::Token::System, &client) != STATUS_SUCCESS) {
        ++seen->Unexpected;
        return;
    }
    const size_t bytes = std::max<size_t>(kind.Length, 2 * kPage);
    auto* buffer = static_cast<uint8_t*>(sim::UserAlloc(bytes));
    // The page table the probe reads still says writable: as when another
    // thread of the client takes the page away while the poll runs.
    if (kind.CutOff) mprotect(buffer + kPage, kPage, PROT_NONE);
    uint64_t backlogMark = 0;
    while (!shared->stopRegistryClients.load()) {
        if (shared->silence.load()) {
            shared->parked.fetch_add(1);
            WaitUntil([&] { return !shared->silence.load(); });
            shared->parked.fetch_sub(1);
            continue;
        }
        if (shared->holdForFault.load()) {
            // Only the cut-off client polls, once enough has queued up.
            if (!kind.CutOff || shared->producedTotal.load() < backlogMark + kBacklogForFault) {
                Spin();
                continue;
            }
        }
        std::memset(buffer, 0, std::min<size_t>(kind.Length, kPage));
        ULONG_PTR information = 0;
        backlogMark = shared->producedTotal.load();
        const NTSTATUS status = sim::ClientDeviceIoControl(
            client, IOCTL_QUORVEL_GET_REGEVENTS, nullptr, 0, buffer, kind.Length, &information);
        ++seen->Polls;
        shared->registryPolls.fetch_add(1);
        if (status == STATUS_SUCCESS) {
            if (!WalkValues(buffer, information, &seen->Decoded)) ++seen->Unexpected;
            if (information == 0) Spin();
        } else if (status == STATUS_BUFFER_TOO_SMALL) {
            ++seen->TooSmall;
        } else if (status == STATUS_ACCESS_VIOLATION && kind.CutOff) {
            ++seen->Faults;
            // The records copied before the fault stand whole in the first page.
            WalkValues(buffer, kPage, &seen->SeenInFault);
            shared->registryFaults.fetch_add(1);
        } else {
            ++seen->Unexpected;
        }
    }
    if (kind.CutOff) mprotect(buffer + kPage, kPage, PROT_READ | PROT_WRITE);
    sim::UserFree(buffer);
    if (sim::ClientClose(client) != STATUS_SUCCESS) ++seen->Unexpected;
}

// One client polls with a buffer of one record; the other alternates a
// roomy buffer with one whose record runs into a page it cannot write.
void ProcessClient(Shared* shared, bool cutsOff, ProcessClientSeen* seen) {
    LedgerScope scope(&seen->Freed);
    HANDLE client = nullptr;
    if (sim::ClientOpen(QUORVEL_PROCESS_LINK_NAME, GENERIC_READ | GENERIC_WRITE, sim::Token::System,
                        &client) != STATUS_SUCCESS) {
        ++seen->Unexpected;
        return;
    }
    auto* buffer = static_cast<uint8_t*>(sim::UserAlloc(2 * kPage));
    auto* pages = static_cast<uint8_t*>(sim::UserAlloc(2 * kPage));
    mprotect(pages + kPage, kPage, PROT_NONE);
    uint8_t* cut = pages + kPage - kProcessCut;
    while (!shared->stopProcessClients.load()) {
        const bool cutThisTime = cutsOff && seen->Polls % 2 == 1;
        uint8_t* output = cutThisTime ? cut : buffer;
        const ULONG length = cutsOff && !cutThisTime ? 2 * kPage : PROCESS_EVENT_SIZE;
        std::memset(output, 0, cutThisTime ? kProcessCut : PROCESS_EVENT_SIZE);
        ULONG_PTR information = 0;
        const NTSTATUS status = sim::ClientDeviceIoControl(
            client, IOCTL_QUORVEL_GET_PROCINFO, nullptr, 0, output, length, &information);
        ++seen->Polls;
        if (status == STATUS_SUCCESS && information == PROCESS_EVENT_SIZE) {
            if (const auto id = ViewProcessRecord(output)) {
                seen->Decoded.push_back(*id);
            } else {
                ++seen->Unexpected;
            }
        } else if (status == STATUS_SUCCESS && information == 0) {
            Spin();
        } else if (status == STATUS_ACCESS_VIOLATION && cutThisTime) {
            ++seen->Faults;
            if (const auto id = ViewProcessRecordStart(output, kProcessCut); id && id->ProcessId) {
                seen->SeenInFault.push_back(*id);
            }
        } else {
            ++seen->Unexpected;
        }
    }
    mprotect(pages + kPage, kPage, PROT_READ | PROT_WRITE);
    sim::UserFree(pages);
    sim::UserFree(buffer);
    if (sim::ClientClose(client) != STATUS_SUCCESS) ++seen->Unexpected;
}

// Starts and ends processes one after another, each with an identifier of
// its own; keeps to about one process event per eight values, and to what
// it is granted once the producers have stopped.
void Churn(Shared* shared, uint32_t thread, uint32_t threads,
           std::vector<ProcessEventId>* churned) {
    for (uint32_t i = 0; !shared->stopChurn.load(); ++i) {
        WaitUntil([&] {
            return shared->stopChurn.load() ||
                   shared->producedTotal.load() / 8 + shared->churnGranted.load() > churned->size();
        });
        const ULONG pid = 100000 + 4 * (i * threads + thread);
        if (sim::ps::CreateProcess(sim::ps::kSystemProcessId, kChurnImage, pid) != pid) break;
        churned->push_back({pid, true});
        if (sim::ps::ExitProcess(pid) != STATUS_SUCCESS) break;
        churned->push_back({pid, false});
        shared->churned[thread].fetch_add(1);
    }
}

uint64_t TakePurgeWarnings() {
    uint64_t warnings = 0;
    for (const std::string& line : sim::DebugLines()) {
        if (line.find("WARNING Userspace IOCTL timeout") != std::string::npos) ++warnings;
    }
    sim::ClearDebugLines();
    return warnings;
}

}  // namespace

StressSeen RunStress(const StressConfig& config) {
    StressSeen seen;
    Shared shared(config.Producers);
    const RegistryClientKind kinds[] = {
        {"small", 160, false},
        {"exact", static_cast<ULONG>(LongestValueRecord()), false},
        {"large", 65536, false},
        {"cut off", 2 * kPage, true},
    };
    constexpr uint32_t kKinds = std::size(kinds);
    seen.Produced.resize(config.Producers);
    seen.ProducerFrees.resize(config.Producers);
    seen.RegistryClients.resize(kKinds);
    seen.ProcessClients.resize(2);
    seen.Churned.resize(config.ChurnThreads);

    WatchDriverFrees();
    for (uint32_t p = 0; p < std::min<uint32_t>(config.Producers, 4); ++p) {
        sim::ps::CreateProcess(sim::ps::kSystemProcessId,
                               u"\\Device\\HarddiskVolume2\\producer.exe", ProducerProcess(p));
    }
    for (const char16_t* path :
         {u"\\REGISTRY\\MACHINE\\SOFTWARE", u"\\REGISTRY\\MACHINE\\SOFTWARE\\Stress"}) {
        HANDLE key = nullptr;
        if (sim::reg::CreateKey(nullptr, path, &key) == STATUS_SUCCESS) sim::reg::CloseKey(key);
    }
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < config.Producers; ++p) {
        producers.emplace_back(Producer, &shared, p, &seen.ProducerFrees[p]);
    }
    WaitUntil([&] { return shared.producersReady.load() == config.Producers; });

    sim::Driver* registry = nullptr;
    sim::Driver* process = nullptr;
    sim::LoadDriver(RegistryDriverEntry, u"" QUORVEL_REGISTRY_DRIVER_NAME, &registry);
    sim::LoadDriver(ProcessDriverEntry, u"" QUORVEL_PROCESS_DRIVER_NAME, &process);
    sim::WaitForDpcs();
    sim::ClearDebugLines();

    std::vector<std::thread> clients;
    for (uint32_t k = 0; k < kKinds; ++k) {
        clients.emplace_back(RegistryClient, &shared, std::cref(kinds[k]),
                             &seen.RegistryClients[k]);
    }
    std::vector<std::thread> processClients;
    for (uint32_t k = 0; k < 2; ++k) {
        processClients.emplace_back(ProcessClient, &shared, k == 1, &seen.ProcessClients[k]);
    }
    std::vector<std::thread> churn;
    for (uint32_t c = 0; c < config.ChurnThreads; ++c) {
        churn.emplace_back(Churn, &shared, c, config.ChurnThreads, &seen.Churned[c]);
    }
    shared.go.store(true);

    const uint64_t share = config.Records / (config.Silences + 1);
    for (int round = 0; round <= config.Silences; ++round) {
        // The cut-off client alone, until one of its copies has faulted.
        const uint64_t faults = shared.registryFaults.load();
        shared.holdForFault.store(true);
        WaitUntil([&] { return shared.registryFaults.load() > faults; });
        shared.holdForFault.store(false);
        // Everyone polls; a second passes whenever a poll has come since the
        // last, so the purge runs and finds the client alive.
        const uint64_t until = shared.producedTotal.load() + share;
        uint64_t polls = shared.registryPolls.load();
        while (shared.producedTotal.load() < until) {
            if (shared.registryPolls.load() >= polls + 8) {
                sim::ClockAdvanceSeconds(1);
                polls = shared.registryPolls.load();
            }
            Spin();
        }
        if (round == config.Silences) break;
        // Silence: the clients wait while the producers go on, a second at a
        // time, so that records arrive under the gate, past it, and before
        // and after a purge.
        shared.paced.store(true);
        shared.silence.store(true);
        WaitUntil([&] { return shared.parked.load() == kKinds; });
        seen.PurgeWarnings += TakePurgeWarnings();
        for (int second = 0; second < kSilentSeconds; ++second) {
            sim::ClockAdvanceSeconds(1);
            shared.WaitEveryProducer();
        }
        seen.PurgeWarnings += TakePurgeWarnings();
        ++seen.SilencesKept;
        shared.paced.store(false);
        shared.silence.store(false);
    }

    // The registry clients go; what the producers make now waits in the
    // queue until the unload, which comes while they still run.
    shared.stopRegistryClients.store(true);
    for (std::thread& t : clients) t.join();
    shared.paced.store(true);
    shared.WaitEveryProducer();
    {
        LedgerScope scope(&seen.RegistryUnload);
        for (std::string& left : sim::UnloadDriver(registry)) seen.Leftovers.push_back(left);
    }
    shared.WaitEveryProducer();
    shared.stopProducers.store(true);
    for (std::thread& t : producers) t.join();
    for (uint32_t p = 0; p < config.Producers; ++p) seen.Produced[p] = shared.produced[p].load();

    // The same for processes.
    shared.stopProcessClients.store(true);
    for (std::thread& t : processClients) t.join();
    shared.WaitEveryChurn(config.ChurnThreads);
    {
        LedgerScope scope(&seen.ProcessUnload);
        for (std::string& left : sim::UnloadDriver(process)) seen.Leftovers.push_back(left);
    }
    shared.WaitEveryChurn(config.ChurnThreads);
    shared.stopChurn.store(true);
    for (std::thread& t : churn) t.join();

    sim::WaitForDpcs();
    seen.PurgeWarnings += TakePurgeWarnings();
    seen.DispatchLevel = TakeDispatchLevelFrees();
    seen.Unclaimed = TakeUnclaimedFrees();
    for (uint32_t p = 0; p < std::min<uint32_t>(config.Producers, 4); ++p) {
        sim::ps::ExitProcess(ProducerProcess(p));
    }
    return seen;
}

}  // namespace quorvel::reliability
