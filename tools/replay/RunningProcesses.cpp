#include "tools/replay/RunningProcesses.h"

#include <set>

namespace quorvel::replay {

std::vector<workload::RunningProcess> FindRunningProcesses(const LogContent& log) {
    using workload::StepKind;
    // The image a process works under, from its first step that names one.
    // A start names the image of a new process, so it does not count here.
    std::map<uint32_t, std::u16string> images;
    for (const workload::Step& step : log.Steps) {
        if (step.Kind != StepKind::ProcessStart && !step.ImagePath.empty()) {
            images.try_emplace(step.ProcessId, step.ImagePath);
        }
    }
    for (const auto& [pid, image] : log.ParentImages) images.try_emplace(pid, image);

    std::vector<workload::RunningProcess> running;
    std::set<uint32_t> seen = {0, 4};
    const auto appears = [&](uint32_t pid) {
        if (!seen.insert(pid).second) return;
        workload::RunningProcess process;
        process.ProcessId = pid;
        if (const auto it = images.find(pid); it != images.end()) process.ImagePath = it->second;
        running.push_back(std::move(process));
    };
    for (const workload::Step& step : log.Steps) {
        if (step.Kind == StepKind::ProcessStart) {
            appears(step.ParentId);
            // Seen from its start on: later steps, even after its exit (the
            // kernel closes an ended process's handles after the exit
            // notification), belong to that process.
            seen.insert(step.ProcessId);
        } else {
            appears(step.ProcessId);
        }
    }
    return running;
}

}  // namespace quorvel::replay
