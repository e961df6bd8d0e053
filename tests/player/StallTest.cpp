// A record longer than the largest poll buffer: the client falls silent for
// a purge period so that the registry monitor clears it, then polls again.
// The ceiling is scaled down to 64 KiB; both forms of the drivers (the
// compiled-in one, and the image files where the build has them).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "registrymonitor/RegistryMonitorPublic.h"
#include "tools/player/Player.h"
#include "tools/workload/Scenario.h"

namespace quorvel::player {
namespace {

constexpr uint32_t kCeiling = 64u << 10;
constexpr int kSmallPerSecond = 20;
constexpr int kSeconds = 300;

// One value of 80 KiB at 1 s, then 20 small values a second for 300 s.
std::string StallScenario() {
    std::string text =
        "timezone +00:00\nstart-time 2026-03-01T12:00:00Z\n"
        "process 900 4 \\Device\\HarddiskVolume2\\Windows\\System32\\svc.exe\n"
        "at 0.5\ncreate 900 HKLM\\SOFTWARE\\Stall\nat 1\n"
        "set 900 HKLM\\SOFTWARE\\Stall big REG_BINARY ";
    text.append(2 * (80u << 10), 'a');
    text += "\n";
    for (int i = 0; i < kSmallPerSecond * kSeconds; ++i) {
        const int ms = 2000 + i * (1000 / kSmallPerSecond);
        text += "at " + std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) +
                std::to_string(ms % 100 / 10) + std::to_string(ms % 10) + "\n";
        text += "set 900 HKLM\\SOFTWARE\\Stall v REG_DWORD " + std::to_string(i) + "\n";
    }
    return text;
}

// The registry monitor's pool and the whole non-paged pool at their peaks,
// sampled every few hundred steps; the last events' values.
class PoolWatch : public PlayerObserver {
public:
    void OnEvent(const client::Event& event) override {
        if (event.Operation == "RegNtPreSetValueKey") ++values;
        lastDetail = event.Detail;
    }
    void OnProgress(size_t, size_t, const std::string&) override {
        peakBlocks = std::max(peakBlocks, sim::PoolUsageForTag(REGISTRY_MONITOR_POOL_TAG).Blocks);
        peakNonPaged = std::max(peakNonPaged, sim::NonPagedPoolBytes());
    }
    int64_t peakBlocks = 0;
    int64_t peakNonPaged = 0;
    uint64_t values = 0;
    std::string lastDetail;
};

struct Form {
    const char* Name;
    std::string ImageDir;
};

std::vector<Form> Forms() {
    std::vector<Form> forms = {{"compiled-in", ""}};
#if defined(QUORVEL_IMAGE_DIR)
    if (DriverImagesSupported()) forms.push_back({"image files", QUORVEL_IMAGE_DIR});
#endif
    return forms;
}

struct StallRun {
    PlayReport Report;
    PoolWatch Watch;
    int64_t Limit = 0;
};

StallRun PlayStall(const Form& form, uint32_t silenceMs, int64_t poolAbove) {
    workload::Workload w;
    std::string error;
    EXPECT_TRUE(workload::ParseScenario(StallScenario(), "stall", &w, &error)) << error;
    PlayerOptions options;
    options.Buffers.RegistryBufferSize = 16u << 10;
    options.RegistryBufferCeiling = kCeiling;
    options.StallSilenceMs = silenceMs;
    options.DriverImageDir = form.ImageDir;
    StallRun run;
    options.KernelReady = [&] {
        run.Limit = sim::NonPagedPoolBytes() + poolAbove;
        sim::SetNonPagedPoolLimit(run.Limit);
    };
    EXPECT_TRUE(Play(w, options, run.Watch, &run.Report, &error)) << error;
    return run;
}

TEST(Stall, TheClientFallsSilentTheQueueStaysBoundedAndTheStreamResumes) {
    for (const Form& form : Forms()) {
        SCOPED_TRACE(form.Name);
        const StallRun run = PlayStall(form, client::kStallSilenceMs, int64_t{256} << 20);
        const PlayReport& r = run.Report;
        EXPECT_EQ(r.Poll.RegistryStalls, 1u);
        EXPECT_EQ(r.Poll.RegistryStallSilences, 1u);
        EXPECT_GE(r.PurgeWarnings, 1u);
        // Bounded by what comes in the gate's 10 s after the last poll (an
        // entry and its record each): without the silence, every record.
        EXPECT_LT(run.Watch.peakBlocks, 2 * 15 * kSmallPerSecond) << "blocks at the peak";
        // The stream resumed: all but the silence's records came, the last too.
        EXPECT_GT(run.Watch.values, static_cast<uint64_t>(kSmallPerSecond * (kSeconds - 40)));
        EXPECT_NE(run.Watch.lastDetail.find(std::to_string(kSmallPerSecond * kSeconds - 1)),
                  std::string::npos)
            << run.Watch.lastDetail;
        // The player's ledger still adds up with the polls the client left out.
        EXPECT_EQ(r.RegistryReceived + r.RegistryRefused + r.RegistryPurged, r.RegistryExpected);
        EXPECT_GT(r.RegistryPurged + r.RegistryRefused, 0u);
    }
}

// Without the silence the polls keep the gate open and the purge away: the
// queue grows behind the stuck record until the non-paged pool is gone (a
// limit 768 KiB above what the kernel held before the load: the pool is
// used up but for less than the 64 KiB key-name buffer each notification
// asks for); with it, the same run keeps to half of that.
TEST(Stall, WithoutTheSilenceTheQueueExhaustsTheNonPagedPool) {
    const Form form = Forms().front();
    constexpr int64_t kAbove = int64_t{768} << 10;
    const StallRun polling = PlayStall(form, 0, kAbove);
    EXPECT_EQ(polling.Report.Poll.RegistryStallSilences, 0u);
    EXPECT_EQ(polling.Report.PurgeWarnings, 0u);
    EXPECT_GE(polling.Watch.peakNonPaged, polling.Limit - (80 << 10)) << "the pool was not used up";
    EXPECT_GT(polling.Watch.peakBlocks, 4000);
    EXPECT_LT(polling.Watch.values, 100u) << "the stream stood still";
    const StallRun silent = PlayStall(form, client::kStallSilenceMs, kAbove);
    EXPECT_LT(silent.Watch.peakNonPaged, silent.Limit - kAbove / 2);
}

}  // namespace
}  // namespace quorvel::player
