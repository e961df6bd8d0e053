// Every allocation failed in turn. Each end-to-end workload (the built-in
// one, each fixture replay) is played once clean, then once per pool request
// with exactly that request failing, and once per call site with all of its
// requests failing. Each run must end, leave nothing behind at unload and
// show the documented outcome: the load failed, said so and was undone, or
// the run went on without the one record (or the part of it) that the
// failed request was for.
//
// Short form (CTest): the built-in workload's requests at a stride, every
// site of every workload. QUORVEL_RELIABILITY_ALLOC_STRIDE=1 fails every
// request of every workload (scripts/reliability.sh alloc).
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "reliability/Reliability.h"
#include "replay/ReplayTestSupport.h"
#include "tools/player/Player.h"
#include "tools/replay/Replay.h"
#include "tools/workload/Scenario.h"

namespace quorvel::reliability {
namespace {

// Every place in the drivers' sources that asks the pool for memory: the
// routine as the host names it and the file it is in. The shared device
// security code counts once for each driver that it is built into. A routine
// the compiler folds into its caller shows as the caller: Routines lists the
// names a site may show under, the asking routine first.
struct KnownSite {
    const char* Driver;
    const char* Routines;  // '|' between names
    const char* File;
    int Calls;  // allocations in that routine
};
const KnownSite kKnownSites[] = {
    {"QuorvelRegistryMonitor", "RestrictDeviceAccess", "platform/devicesecurity.cpp", 1},
    {"QuorvelRegistryMonitor", "TakeKeyNameBuffer", "registrymonitor/KeyNameBuffer.cpp", 1},
    {"QuorvelRegistryMonitor", "QueryObjectName|ResolveKeyName",
     "registrymonitor/ResolveKeyName.cpp", 1},
    {"QuorvelRegistryMonitor", "TakeDataCopy|GatherNotification|RegistryCallback",
     "registrymonitor/RegistryCallback.cpp", 1},
    {"QuorvelRegistryMonitor", "BuildRegistryEvent", "registrymonitor/BuildRegistryEvent.cpp", 1},
    {"QuorvelRegistryMonitor", "QueueRegistryEvent", "registrymonitor/RegistryQueue.cpp", 1},
    {"QuorvelProcessMonitor", "RestrictDeviceAccess", "platform/devicesecurity.cpp", 1},
    {"QuorvelProcessMonitor", "ProcessNotifyRoutine", "processmonitor/ProcessNotifyRoutine.cpp", 2},
    {"QuorvelProcessMonitor", "GetProcessImageName", "processmonitor/GetProcessImageName.cpp", 1},
};

bool ShowsAs(const KnownSite& site, const std::string& routine) {
    const std::string names = std::string("|") + site.Routines + "|";
    return !routine.empty() && names.find("|" + routine + "|") != std::string::npos;
}

int KnownSiteCount() {
    int count = 0;
    for (const KnownSite& site : kKnownSites) count += site.Calls;
    return count;
}

// The routine an address lies in, without its parameter list; empty when
// the host does not know it.
// A routine of internal linkage (a static one, not folded into its caller
// in an unoptimised build) is not in the dynamic symbol table: the program's
// own symbol table names it, through addr2line.
std::string LocalRoutineAt(const Dl_info& info, const void* address) {
    if (info.dli_fname == nullptr) return {};
    char command[1024];
    std::snprintf(command, sizeof command, "addr2line -f -C -e '%s' 0x%llx 2>/dev/null",
                  info.dli_fname,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address) -
                                                  reinterpret_cast<uintptr_t>(info.dli_fbase)));
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
    if (!pipe) return {};
    char line[512] = {};
    if (std::fgets(line, sizeof line, pipe.get()) == nullptr) return {};
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    if (name == "??") return {};
    const std::string anonymous = "(anonymous namespace)::";
    if (name.rfind(anonymous, 0) == 0) name.erase(0, anonymous.size());
    return name.substr(0, name.find('('));
}

std::string RoutineAt(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0) return {};
    if (info.dli_sname == nullptr) return LocalRoutineAt(info, address);
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 ? demangled.get() : info.dli_sname;
    return name.substr(0, name.find('('));
}

std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// A call site: the driver, and the return address into the routine that asked.
struct Site {
    std::string Driver;
    const void* Caller = nullptr;
    bool operator<(const Site& other) const {
        return Driver != other.Driver ? Driver < other.Driver : Caller < other.Caller;
    }
};

std::string SiteName(const Site& site) {
    const std::string routine = RoutineAt(site.Caller);
    return site.Driver + "!" + (routine.empty() ? "?" : routine);
}

// Counts every request of a run, and fails those that `fails` picks.
class RequestLog {
public:
    std::function<bool(uint64_t, const Site&)> Fails;

    void Arm() {
        sim::PoolFailRequestWhen([this](const sim::PoolRequest& request) {
            std::lock_guard lock(lock_);
            const Site site{Narrow(request.Driver), request.Caller};
            const uint64_t number = ++requests_;
            sites_[site].push_back(number);
            const bool fail = Fails && Fails(number, site);
            if (fail) ++failed_;
            return fail;
        });
    }
    uint64_t Requests() const { return requests_; }
    uint64_t Failed() const { return failed_; }
    const std::map<Site, std::vector<uint64_t>>& Sites() const { return sites_; }

private:
    std::mutex lock_;
    uint64_t requests_ = 0;
    uint64_t failed_ = 0;
    std::map<Site, std::vector<uint64_t>> sites_;
};

// What a run shows: its records as lines, the drivers' debug lines.
class Collector : public player::PlayerObserver {
public:
    void OnEvent(const client::Event& e) override {
        events.push_back(std::to_string(static_cast<int>(e.Source)) + "|" + e.Time + "|" +
                         std::to_string(e.ProcessId) + "|" + e.Operation + "|" + e.Path + "|" +
                         e.Detail);
    }
    void OnDebugLine(const std::string&, const std::string& line) override {
        debug.push_back(line);
    }
    void OnProblem(const std::string& origin, const std::string& text) override {
        problems.push_back(origin + ": " + text);
    }
    std::vector<std::string> events, debug, problems;
};

struct RunResult {
    bool Played = false;
    std::string Error;
    player::PlayReport Report;
    Collector Seen;
    uint64_t Requests = 0;
    uint64_t Failed = 0;
    std::map<Site, std::vector<uint64_t>> Sites;
};

std::unique_ptr<RunResult> Play(const workload::Workload& workload,
                                std::function<bool(uint64_t, const Site&)> fails) {
    auto run = std::make_unique<RunResult>();
    RequestLog log;
    log.Fails = std::move(fails);
    player::PlayerOptions options;
    options.KernelReady = [&] { log.Arm(); };
    // A record lost to a fault is waited for in host time: not for long.
    options.EventWaitMs = 10;
    run->Played = player::Play(workload, options, run->Seen, &run->Report, &run->Error);
    // A load that failed is over before the player hands lines on.
    if (!run->Played) run->Seen.debug = sim::DebugLines();
    run->Requests = log.Requests();
    run->Failed = log.Failed();
    run->Sites = log.Sites();
    sim::PoolClearFaults();
    return run;
}

size_t Missing(const std::vector<std::string>& from, const std::vector<std::string>& in) {
    std::multiset<std::string> left(in.begin(), in.end());
    size_t missing = 0;
    for (const std::string& line : from) {
        auto it = left.find(line);
        if (it == left.end()) {
            ++missing;
        } else {
            left.erase(it);
        }
    }
    return missing;
}

size_t ErrorLines(const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(": ERROR ") != std::string::npos;
    });
}

// The documented outcome of a run in which `failed` requests failed.
void CheckOutcome(const RunResult& clean, const RunResult& faulty, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_GT(faulty.Failed, 0u) << "the fault was never met";
    const uint64_t failed = faulty.Failed;
    for (const player::DriverCheck& check : faulty.Report.Drivers) {
        EXPECT_EQ(check.Leftovers, std::vector<std::string>{}) << check.Name << " left behind";
    }
    EXPECT_EQ(sim::PoolUsageTotal().Blocks, 0) << "pool outlived the unload";
    if (!faulty.Played) {
        // Only a load can fail for want of pool: it says so, and is undone.
        ASSERT_FALSE(faulty.Report.Drivers.empty());
        const player::DriverCheck& last = faulty.Report.Drivers.back();
        EXPECT_FALSE(last.Loaded);
        EXPECT_EQ(static_cast<NTSTATUS>(last.LoadStatus), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_NE(faulty.Error.find("did not load"), std::string::npos) << faulty.Error;
        EXPECT_TRUE(faulty.Seen.events.empty());
        const std::string line = last.Name + ": ERROR ExAllocatePoolWithTag - c000009a";
        EXPECT_NE(std::find(faulty.Seen.debug.begin(), faulty.Seen.debug.end(), line),
                  faulty.Seen.debug.end())
            << "no line " << line;
        return;
    }
    EXPECT_EQ(faulty.Seen.problems, clean.Seen.problems);
    // Each failed request costs at most the one record it was for, or a part
    // of it (the data, the image name): nothing else goes or comes.
    EXPECT_LE(faulty.Seen.events.size(), clean.Seen.events.size());
    EXPECT_LE(Missing(clean.Seen.events, faulty.Seen.events), failed);
    EXPECT_LE(Missing(faulty.Seen.events, clean.Seen.events), failed);
    EXPECT_LE(ErrorLines(faulty.Seen.debug), ErrorLines(clean.Seen.debug) + failed);
    const player::PlayReport& r = faulty.Report;
    const uint64_t accounted = r.RegistryReceived + r.RegistryRefused + r.RegistryPurged;
    EXPECT_LE(accounted, r.RegistryExpected);
    EXPECT_GE(accounted + failed, r.RegistryExpected);
    EXPECT_LE(r.ProcessReceived, r.ProcessExpected);
}

struct NamedWorkload {
    std::string Name;
    workload::Workload Steps;
};

std::vector<NamedWorkload> Workloads() {
    std::vector<NamedWorkload> all;
    all.push_back({"built-in", workload::DefaultWorkload()});
    const std::filesystem::path dir = replay::test::FixtureDirectory();
    if (dir.empty()) return all;
    std::vector<std::filesystem::path> files;
    for (const char* kind : {"sysmon-json", "sysmon-evtx", "procmon-csv"}) {
        if (std::string(kind) == "sysmon-evtx" && !replay::EvtxSupported()) continue;
        if (!std::filesystem::is_directory(dir / kind)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir / kind)) {
            if (entry.is_regular_file()) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        NamedWorkload w{file.filename().string(), {}};
        std::string error;
        if (replay::LoadReplay(file.string(), {}, &w.Steps, &error))
            all.push_back(std::move(w));
        else
            ADD_FAILURE() << error;
    }
    return all;
}

TEST(AllocationFaultTest, EveryRequestAndEverySiteFailedInTurn) {
    const long long stride = CountFromEnvironment("QUORVEL_RELIABILITY_ALLOC_STRIDE", 0);
    std::map<const KnownSite*, std::set<const void*>> addresses;
    uint64_t totalRequests = 0, singleRuns = 0, siteRuns = 0;
    for (const NamedWorkload& w : Workloads()) {
        SCOPED_TRACE(w.Name);
        const std::unique_ptr<RunResult> clean = Play(w.Steps, nullptr);
        ASSERT_TRUE(clean->Played) << clean->Error;
        ASSERT_EQ(clean->Failed, 0u);
        totalRequests += clean->Requests;
        for (const auto& [site, numbers] : clean->Sites) {
            const std::string routine = RoutineAt(site.Caller);
            const KnownSite* known = nullptr;
            for (const KnownSite& k : kKnownSites) {
                if (site.Driver == k.Driver && ShowsAs(k, routine)) known = &k;
            }
            ASSERT_NE(known, nullptr) << "a pool request from an unknown site " << SiteName(site)
                                      << "; add it to kKnownSites";
            addresses[known].insert(site.Caller);
        }
        // Exactly one request failing. The built-in workload at a stride in
        // the short form; every request of every workload in the long one.
        const uint64_t step = stride > 0 ? stride : (w.Name == "built-in" ? 7 : 0);
        for (uint64_t n = 1; step != 0 && n <= clean->Requests; n += step) {
            const std::unique_ptr<RunResult> faulty =
                Play(w.Steps, [n](uint64_t number, const Site&) { return number == n; });
            CheckOutcome(*clean, *faulty, "request " + std::to_string(n));
            ++singleRuns;
            if (HasFatalFailure()) return;
        }
        // Every request of one site failing.
        for (const auto& [site, numbers] : clean->Sites) {
            const Site failing = site;
            const std::unique_ptr<RunResult> faulty =
                Play(w.Steps, [failing](uint64_t, const Site& s) {
                    return s.Driver == failing.Driver && s.Caller == failing.Caller;
                });
            CheckOutcome(*clean, *faulty, "site " + SiteName(site));
            ++siteRuns;
            if (HasFatalFailure()) return;
        }
    }
    int coveredCount = 0;
    for (const auto& [known, callers] : addresses) {
        coveredCount += std::min(known->Calls, static_cast<int>(callers.size()));
    }
    Figure("allocation: " + std::to_string(totalRequests) + " requests in " +
           std::to_string(Workloads().size()) + " workloads; " + std::to_string(singleRuns) +
           " runs with one request failing, " + std::to_string(siteRuns) +
           " with one site failing; sites covered " + std::to_string(coveredCount) + " of " +
           std::to_string(KnownSiteCount()));
}

// The table of sites is the drivers' sources: each file has as many pool
// requests as the table gives it.
TEST(AllocationFaultTest, KnownSitesMatchTheSources) {
    std::string source;
    if (const char* dir = std::getenv("QUORVEL_SOURCE_DIR"); dir && *dir) source = dir;
#if defined(QUORVEL_DEFAULT_SOURCE_DIR)
    if (source.empty()) source = QUORVEL_DEFAULT_SOURCE_DIR;
#endif
    ASSERT_FALSE(source.empty());
    std::map<std::string, int> tabled;
    std::set<std::pair<std::string, std::string>> seen;
    for (const KnownSite& site : kKnownSites) {
        if (seen.insert({site.File, site.Routines}).second) tabled[site.File] += site.Calls;
    }
    int inSources = 0;
    for (const char* folder : {"registrymonitor", "processmonitor", "platform"}) {
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::path(source) / folder)) {
            if (entry.path().extension() != ".cpp") continue;
            std::ifstream in(entry.path());
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            int calls = 0;
            for (size_t at = text.find("ExAllocatePoolWithTag("); at != std::string::npos;
                 at = text.find("ExAllocatePoolWithTag(", at + 1)) {
                ++calls;
            }
            const std::string relative =
                std::string(folder) + "/" + entry.path().filename().string();
            if (calls == 0) continue;
            inSources += calls;
            EXPECT_EQ(tabled[relative], calls) << relative;
        }
    }
    EXPECT_GT(inSources, 0);
}

}  // namespace
}  // namespace quorvel::reliability
