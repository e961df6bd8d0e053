#include "tools/player/Player.h"

#include <map>
#include <memory>
#include <thread>

#include "client/StatusText.h"
#include "client/Wire.h"
#include "platform/sim/processes/processes.h"
#include "platform/sim/sim.h"
#include "registrymonitor/RegistryMonitorPublic.h"
#include "tools/player/Drivers.h"
#include "tools/player/GateLedger.h"
#include "tools/player/LocalTime.h"
#include "tools/player/ProcessSetUp.h"
#include "tools/player/RegistryWorld.h"
#include "tools/player/SimBackend.h"
#include "tools/player/Worker.h"

namespace quorvel::player {

using workload::Step;
using workload::StepKind;

namespace {

constexpr const char* kPurgeWarning = REGISTRY_MONITOR_PREFIX "WARNING";

// "22.5": ticks as seconds with one decimal.
std::string Seconds(int64_t ticks) {
    const int64_t tenths = ticks / (sim::kTicksPerSecond / 10);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

int64_t StartOf(const workload::Workload& w) {
    if (w.StartTime != 0) return w.StartTime;
    if (w.Steps.empty()) return sim::kDefaultSystemTime;
    const int64_t first = w.Steps.front().Time;
    return (first / sim::kTicksPerSecond - 1) * sim::kTicksPerSecond;
}

class Session : public client::PollListener {
public:
    Session(const workload::Workload& w, const PlayerOptions& o, PlayerObserver& obs, PlayReport& r)
        : workload_(w),
          options_(o),
          observer_(obs),
          report_(r),
          bias_(o.HasTimeZoneBias ? o.TimeZoneBias : (w.HasTimeZoneBias ? w.TimeZoneBias : 0)),
          ledger_(bias_),
          world_([this](const std::string& origin, const std::string& text) {
              Problem(origin, text);
          }) {}

    bool Go(std::string* error);

    // The client's listener, called in the client's thread while the player waits.
    void OnBytes(client::Device device, int64_t time, int32_t status, uint32_t size,
                 std::span<const uint8_t> bytes) override {
        observer_.OnBytes(device, time, status, size, bytes);
    }
    void OnRegistryRecord(const client::RegistryRecord& record) override {
        ++report_.RegistryReceived;
        ++pollReceived_;
        observer_.OnEvent(client::DescribeRegistryRecord(record));
    }
    void OnProcessRecord(const client::ProcessRecord& record) override {
        ++report_.ProcessReceived;
        observer_.OnEvent(client::DescribeProcessRecord(record));
    }
    void OnStreamError(client::Device, const client::StreamError& error) override {
        Problem("client", error.Message);
    }
    void OnStall(client::Device, uint32_t size) override {
        Problem("client", client::StallText(size));
    }
    void OnPollFailure(client::Device device, int32_t, const std::string& text) override {
        Problem("client", std::string("poll of the ") +
                              (device == client::Device::Registry ? "registry" : "process") +
                              " device failed: " + text);
    }

private:
    int64_t Now() const { return sim::ClockNow(); }
    std::string LocalNow() const { return FormatLocal(Now(), bias_); }
    void Problem(const std::string& origin, const std::string& text) {
        ++report_.Problems;
        observer_.OnProblem(origin, text);
    }
    void Note(const std::string& text) { observer_.OnNote(LocalNow(), text); }

    void ListRunningProcesses();
    void AdvanceTo(int64_t time);
    void Harvest();
    void Tick();
    void Play(const Step& step);
    void PlayProcessStep(const Step& step);
    void AroundProcessStep(Worker& worker, const std::function<void()>& perform);
    void Expect(bool playersOwn);
    Worker& WorkerOf(uint32_t pid);

    const workload::Workload& workload_;
    const PlayerOptions& options_;
    PlayerObserver& observer_;
    PlayReport& report_;
    const int64_t bias_;
    GateLedger ledger_;
    RegistryWorld world_;

    Drivers drivers_;
    client::SimBackend backend_;
    std::unique_ptr<client::PollLoop> loop_;
    std::unique_ptr<Worker> client_;
    HANDLE probe_ = nullptr;  // the player's own handle to the named event
    std::map<uint32_t, std::unique_ptr<Worker>> workers_;

    bool paused_ = false;
    int64_t lastPoll_ = 0;
    int64_t nextTick_ = 0;
    int64_t nextExpiry_ = INT64_MAX;  // of the registry monitor's purge timer
    uint64_t pollReceived_ = 0;
    bool refusalNoted_ = false;
};

Worker& Session::WorkerOf(uint32_t pid) {
    auto& worker = workers_[pid];
    if (!worker) worker = std::make_unique<Worker>(pid);
    return *worker;
}

// What the client learns of the processes that run before it, as a Windows
// client reads the system's process list when it starts.
void Session::ListRunningProcesses() {
    std::vector<client::ListedProcess> listed;
    for (const sim::ps::ProcessListEntry& p : sim::ps::ListProcesses()) {
        listed.push_back(
            {p.ProcessId, p.ParentId, p.ImageFileName, LocalTimeStamp(p.CreateTime, bias_)});
    }
    observer_.OnRunningProcesses(listed);
}

void Session::Harvest() {
    std::vector<std::string> lines = sim::DebugLines();
    if (lines.empty()) return;
    sim::ClearDebugLines();
    const std::string now = LocalNow();
    for (const std::string& line : lines) {
        observer_.OnDebugLine(now, line);
        if (line.rfind(kPurgeWarning, 0) == 0) {
            ++report_.PurgeWarnings;
            const uint64_t lost = ledger_.Queued();
            ledger_.Purge();
            Note("the registry monitor purged its queue after " +
                 std::to_string(ledger_.GapAt(Now())) +
                 " s without a poll: " + std::to_string(lost) +
                 (lost == 1 ? " record" : " records") + " admitted since will never arrive");
        }
    }
}

void Session::AdvanceTo(int64_t time) {
    // Stop at each expiry of the purge timer on the way, so that what it
    // prints carries the time it was printed at.
    const int64_t period = int64_t{REGISTRY_PURGE_PERIOD_MS} * sim::kTicksPerMillisecond;
    while (nextExpiry_ <= time) {
        if (nextExpiry_ > Now()) sim::ClockAdvance(nextExpiry_ - Now());
        Harvest();
        nextExpiry_ += period;
    }
    if (time > Now()) sim::ClockAdvance(time - Now());
    Harvest();
}

void Session::Tick() {
    ledger_.MarkPoll(Now());
    lastPoll_ = Now();
    refusalNoted_ = false;
    pollReceived_ = 0;
    client_->Run([this] {
        loop_->ProcessTurn(0);
        loop_->RegistryTurn();
    });
    ledger_.Delivered(pollReceived_);
    Harvest();
}

void Session::Expect(bool playersOwn) {
    if (ledger_.Expect(Now(), playersOwn) || refusalNoted_) return;
    refusalNoted_ = true;
    Note("the registry monitor refuses new records: no poll for " +
         std::to_string(ledger_.GapAt(Now())) + " s (last at " + FormatLocal(lastPoll_, bias_) +
         ")");
}

void Session::AroundProcessStep(Worker& worker, const std::function<void()>& perform) {
    if (paused_) {
        worker.Run(perform);
        return;
    }
    // The client waits on the named event while the process starts or
    // ends, as a Windows client would: the notification's pulse wakes it.
    client_->Post([this] { loop_->ProcessTurn(options_.EventWaitMs); });
    while (sim::ClientEventWaiters(probe_) == 0 && !client_->Idle()) std::this_thread::yield();
    worker.Run(perform);
    client_->Wait();
}

void Session::PlayProcessStep(const Step& step) {
    bool done = false;
    if (step.Kind == StepKind::ProcessStart) {
        if (sim::ps::ProcessExists(step.ProcessId)) {
            return Problem(step.Origin, "process " + std::to_string(step.ProcessId) +
                                            " already runs; its start is left out");
        }
        AroundProcessStep(WorkerOf(step.ParentId), [&] {
            done = sim::ps::CreateProcess(step.ParentId, step.ImagePath, step.ProcessId) != 0;
        });
        if (!done) Problem(step.Origin, "cannot start process " + std::to_string(step.ProcessId));
    } else {
        if (!sim::ps::ProcessExists(step.ProcessId)) {
            return Problem(step.Origin, "no process " + std::to_string(step.ProcessId) +
                                            " to end; its exit is left out");
        }
        NTSTATUS status = STATUS_SUCCESS;
        AroundProcessStep(WorkerOf(step.ProcessId),
                          [&] { status = sim::ps::ExitProcess(step.ProcessId); });
        done = NT_SUCCESS(status);
        if (!done) Problem(step.Origin, "cannot end process: " + client::StatusText(status));
        workers_.erase(step.ProcessId);  // its threads are gone
    }
    if (done) ++report_.ProcessExpected;
    // A pulse that came before the client waited: its records are still there.
    if (!paused_ && report_.ProcessReceived < report_.ProcessExpected) {
        client_->Run([this] { loop_->DrainProcess(); });
    }
}

void Session::Play(const Step& step) {
    switch (step.Kind) {
        case StepKind::ClientPause:
            if (paused_) return;
            paused_ = true;
            Note("the client goes silent (last poll at " + FormatLocal(lastPoll_, bias_) + ")");
            return;
        case StepKind::ClientResume:
            if (!paused_) return;
            paused_ = false;
            Note("the client polls again after " + Seconds(Now() - lastPoll_) + " s");
            nextTick_ = Now();
            return;
        case StepKind::ProcessStart:
        case StepKind::ProcessExit:
            return PlayProcessStep(step);
        default:
            WorkerOf(step.ProcessId).Run([&] {
                world_.Perform(step, [this](bool own) { Expect(own); });
            });
            return;
    }
}

bool Session::Go(std::string* error) {
    sim::ResetKernel();
    if (options_.KernelReady) options_.KernelReady();
    const int64_t start = StartOf(workload_);
    sim::ClockUseVirtual(start);
    sim::SetTimeZoneBias(bias_);
    report_.StartTime = LocalNow();

    // Before the drivers load: nothing of this is reported.
    const uint32_t clientPid = StartRunningProcesses(
        workload_, [this](const std::string& text) { Problem("set-up", text); });
    world_.Prepare(workload_);
    Harvest();
    ListRunningProcesses();

    if (!drivers_.Load(options_.DriverImageDir, &report_.Drivers, error)) {
        drivers_.Unload(&report_.Drivers);
        world_.CloseAll();
        return false;
    }
    ledger_.MarkPoll(Now());  // the registry monitor marks its load as a poll
    lastPoll_ = Now();
    nextExpiry_ = Now() + int64_t{REGISTRY_PURGE_PERIOD_MS} * sim::kTicksPerMillisecond;

    loop_ = std::make_unique<client::PollLoop>(backend_, *this);
    client_ = std::make_unique<Worker>(clientPid);
    bool opened = false;
    std::string openError;
    client_->Run([&] { opened = backend_.Open(options_.Buffers, &openError); });
    if (!opened || !NT_SUCCESS(sim::ClientOpenEvent(client::wire::kProcessEventName, &probe_))) {
        *error = opened ? "cannot open the process monitor's event" : openError;
        client_->Run([this] { backend_.Close(); });
        drivers_.Unload(&report_.Drivers);
        world_.CloseAll();
        return false;
    }
    Harvest();

    const int64_t period = int64_t{options_.PollPeriodMs} * sim::kTicksPerMillisecond;
    nextTick_ = Now();
    const size_t total = workload_.Steps.size();
    for (size_t i = 0; i < total; ++i) {
        const Step& step = workload_.Steps[i];
        while (!paused_ && nextTick_ <= step.Time) {
            AdvanceTo(nextTick_);
            Tick();
            nextTick_ += period;
        }
        AdvanceTo(step.Time);
        Play(step);
        Harvest();
        ++report_.Steps;
        observer_.OnProgress(i + 1, total, LocalNow());
    }
    const int64_t end = Now() + int64_t{options_.TailMs} * sim::kTicksPerMillisecond;
    while (!paused_ && nextTick_ <= end) {
        AdvanceTo(nextTick_);
        Tick();
        nextTick_ += period;
    }
    AdvanceTo(end);
    Tick();  // the client's last look, even after a silence that never ended
    report_.EndTime = LocalNow();

    client_->Run([this] { backend_.Close(); });
    sim::ClientClose(probe_);
    probe_ = nullptr;
    report_.Poll = loop_->Stats();
    drivers_.Unload(&report_.Drivers);
    Harvest();
    world_.CloseAll();
    workers_.clear();
    client_.reset();

    report_.RegistryExpected = ledger_.Expected();
    report_.RegistryRefused = ledger_.Refused();
    report_.RegistryPurged = ledger_.Purged();
    report_.RegistryPlayersOwn = ledger_.PlayersOwn();
    return true;
}

}  // namespace

bool Play(const workload::Workload& workload, const PlayerOptions& options,
          PlayerObserver& observer, PlayReport* report, std::string* error) {
    *report = PlayReport{};
    Session session(workload, options, observer, *report);
    return session.Go(error);
}

}  // namespace quorvel::player
