#include "tools/replay/RunningProcesses.h"

namespace quorvel::replay {

void RunningFinder::See(const workload::Step& step) {
    using workload::StepKind;
    // The image a process works under, from its first step that names one.
    // A start names the image of a new process, so it does not count here.
    if (step.Kind != StepKind::ProcessStart && !step.ImagePath.empty()) {
        images_.try_emplace(step.ProcessId, step.ImagePath);
    }
    const auto appears = [&](uint32_t pid) {
        if (seen_.insert(pid).second) running_.push_back(pid);
    };
    if (step.Kind == StepKind::ProcessStart) {
        appears(step.ParentId);
        // Seen from its start on: later steps, even after its exit (the
        // kernel closes an ended process's handles after the exit
        // notification), belong to that process.
        seen_.insert(step.ProcessId);
    } else {
        appears(step.ProcessId);
    }
}

void RunningFinder::NameParents(const std::map<uint32_t, std::u16string>& parentImages) {
    for (const auto& [pid, image] : parentImages) images_.try_emplace(pid, image);
}

std::vector<workload::RunningProcess> RunningFinder::Running() const {
    std::vector<workload::RunningProcess> running;
    for (uint32_t pid : running_) {
        workload::RunningProcess process;
        process.ProcessId = pid;
        if (const auto it = images_.find(pid); it != images_.end()) process.ImagePath = it->second;
        running.push_back(std::move(process));
    }
    return running;
}

std::vector<workload::RunningProcess> FindRunningProcesses(const LogContent& log) {
    RunningFinder finder;
    for (const workload::Step& step : log.Steps) finder.See(step);
    finder.NameParents(log.ParentImages);
    return finder.Running();
}

}  // namespace quorvel::replay
