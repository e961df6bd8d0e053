// Load and unload, over and over, with each load failure in turn: nothing of
// a cycle outlives it (pool, handles, references, names, links, callbacks),
// each kind of cycle prints the same lines every time, and the host process
// keeps no memory for it. QUORVEL_RELIABILITY_CYCLES sets the cycles per
// driver (2000 by default).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "processmonitor/ProcessMonitorPublic.h"
#include "registrymonitor/RegistryMonitorPublic.h"
#include "reliability/Reliability.h"

namespace quorvel::reliability {
namespace {

// One way a load can go: a kernel routine made to fail, or the driver's own
// pool, or (Routine null, Status success) nothing at all.
struct LoadStep {
    const char* Routine;
    NTSTATUS Status;
};

struct DriverUnderTest {
    const char* Name;
    PDRIVER_INITIALIZE Entry;
    const char16_t* ServiceName;
    const char16_t* Link;
    ULONG Tag;
    std::vector<LoadStep> Steps;
    size_t (*Registrations)();
};

const LoadStep kPool{"pool", STATUS_INSUFFICIENT_RESOURCES};

const DriverUnderTest kDrivers[] = {
    {"RegistryMonitor",
     RegistryDriverEntry,
     u"QuorvelRegistryMonitor",
     QUORVEL_REGISTRY_LINK_NAME,
     REGISTRY_MONITOR_POOL_TAG,
     {{nullptr, STATUS_SUCCESS},
      {"IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES},
      {"IoCreateDevice", STATUS_OBJECT_NAME_COLLISION},
      kPool,
      {"ObOpenObjectByPointer", STATUS_ACCESS_DENIED},
      {"ZwSetSecurityObject", STATUS_INVALID_SECURITY_DESCR},
      {"IoCreateSymbolicLink", STATUS_OBJECT_NAME_COLLISION},
      {"CmRegisterCallback", STATUS_INSUFFICIENT_RESOURCES}},
     sim::RegisteredRegistryCallbacks},
    {"ProcessMonitor",
     ProcessDriverEntry,
     u"QuorvelProcessMonitor",
     QUORVEL_PROCESS_LINK_NAME,
     PROCESS_MONITOR_POOL_TAG,
     {{nullptr, STATUS_SUCCESS},
      {"IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES},
      {"IoCreateDevice", STATUS_OBJECT_NAME_COLLISION},
      kPool,
      {"ObOpenObjectByPointer", STATUS_ACCESS_DENIED},
      {"ZwSetSecurityObject", STATUS_INVALID_SECURITY_DESCR},
      {"IoCreateSymbolicLink", STATUS_OBJECT_NAME_COLLISION},
      {"IoCreateNotificationEvent", STATUS_UNSUCCESSFUL},
      {"PsSetCreateProcessNotifyRoutine", STATUS_INSUFFICIENT_RESOURCES}},
     sim::RegisteredProcessNotifyRoutines},
};

std::string StepName(const LoadStep& step) {
    if (step.Routine == nullptr) return "clean load";
    char status[16];
    std::snprintf(status, sizeof status, "%08x", static_cast<unsigned>(step.Status));
    return std::string(step.Routine) + " " + status;
}

// Everything a cycle must give back, read from the kernel.
struct KernelState {
    sim::PoolUsage Pool;
    sim::ObjectCounters Objects;
    size_t Registrations = 0;

    bool operator==(const KernelState& other) const {
        return Pool.Blocks == other.Pool.Blocks && Pool.Bytes == other.Pool.Bytes &&
               Objects.HandlesOpened - Objects.HandlesClosed ==
                   other.Objects.HandlesOpened - other.Objects.HandlesClosed &&
               Objects.ReferencesTaken - Objects.ReferencesReleased ==
                   other.Objects.ReferencesTaken - other.Objects.ReferencesReleased &&
               Registrations == other.Registrations;
    }
};

KernelState ReadState(const DriverUnderTest& d) {
    return {sim::PoolUsageTotal(), sim::KernelObjectCounters(), d.Registrations()};
}

class LoadCyclesTest : public ::testing::TestWithParam<DriverUnderTest> {
protected:
    void SetUp() override { sim::ResetKernel(); }
    void TearDown() override { sim::ResetKernel(); }

    // One cycle: the load (failing as the step says), a client's open and
    // close when it loaded, the unload. False once a check failed.
    bool Cycle(const DriverUnderTest& d, const LoadStep& step, std::vector<std::string>* lines) {
        if (step.Routine == nullptr) {
            // nothing fails
        } else if (std::string(step.Routine) == "pool") {
            sim::PoolFailTag(d.Tag);
        } else {
            sim::FailRoutine(step.Routine, step.Status);
        }
        sim::ClearDebugLines();
        sim::Driver* driver = nullptr;
        const NTSTATUS status = sim::LoadDriver(d.Entry, d.ServiceName, &driver);
        sim::ClearRoutineFaults();
        sim::PoolClearFaults();
        EXPECT_EQ(status, step.Status);
        if (NT_SUCCESS(status)) {
            HANDLE client = nullptr;
            EXPECT_EQ(
                sim::ClientOpen(d.Link, GENERIC_READ | GENERIC_WRITE, sim::Token::System, &client),
                STATUS_SUCCESS);
            if (client != nullptr) {
                EXPECT_EQ(sim::ClientClose(client), STATUS_SUCCESS);
            }
        }
        sim::WaitForDpcs();
        const std::vector<std::string> leftovers = sim::UnloadDriver(driver);
        EXPECT_EQ(leftovers, std::vector<std::string>{});
        // The link went with the driver, whatever the load did.
        HANDLE stale = nullptr;
        EXPECT_NE(sim::ClientOpen(d.Link, GENERIC_READ, sim::Token::System, &stale),
                  STATUS_SUCCESS);
        *lines = sim::DebugLines();
        return status == step.Status && leftovers.empty();
    }
};

TEST_P(LoadCyclesTest, EachLoadFailureInTurnLeavesNothing) {
    const DriverUnderTest& d = GetParam();
    const long long cycles = CountFromEnvironment("QUORVEL_RELIABILITY_CYCLES", 2000);
    std::map<size_t, std::vector<std::string>> firstLines;
    const KernelState before = ReadState(d);
    // The kernel's and the allocator's first growth comes in the first
    // round of steps; the heap is read after it.
    long long heapBefore = 0;
    for (long long cycle = 0; cycle < cycles; ++cycle) {
        // Every other cycle is a clean load: each failure is followed by a
        // load that must find every name free again.
        const size_t index = cycle % 2 == 1 ? 0 : static_cast<size_t>(cycle / 2) % d.Steps.size();
        const LoadStep& step = d.Steps[index];
        SCOPED_TRACE(::testing::Message() << "cycle " << cycle << ": " << StepName(step));
        std::vector<std::string> lines;
        if (!Cycle(d, step, &lines)) FAIL() << "stopped at the first cycle that failed";
        auto [first, inserted] = firstLines.emplace(index, lines);
        if (inserted) {
            ASSERT_EQ(lines.size(), 1u) << "a load prints one line, success or error";
        } else {
            ASSERT_EQ(lines, first->second) << "the lines changed";
        }
        ASSERT_TRUE(ReadState(d) == before) << "the cycle left pool, a handle, a reference or a "
                                               "registration behind";
        if (cycle + 1 == static_cast<long long>(2 * d.Steps.size())) heapBefore = HostHeapBytes();
    }
    const long long growth = HostHeapBytes() - heapBefore;
    Figure(std::string(d.Name) + ": " + std::to_string(cycles) + " load/unload cycles over " +
           std::to_string(d.Steps.size()) + " load outcomes, host heap grew " +
           std::to_string(growth) + " bytes");
    if (HostHeapIsMeasured() && cycles > static_cast<long long>(4 * d.Steps.size())) {
        // A few KiB for the allocator's own bookkeeping, never a cost per cycle.
        EXPECT_LT(growth, 16384) << "host heap grew over " << cycles << " cycles";
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, LoadCyclesTest, ::testing::ValuesIn(kDrivers),
                         [](const ::testing::TestParamInfo<DriverUnderTest>& info) {
                             return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace quorvel::reliability
