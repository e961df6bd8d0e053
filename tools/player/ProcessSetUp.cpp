#include "tools/player/ProcessSetUp.h"

#include <map>
#include <set>

#include "platform/sim/processes/processes.h"

namespace quorvel::player {

using workload::Step;
using workload::StepKind;

namespace {

constexpr const char16_t* kClientImage =
    u"\\Device\\HarddiskVolume2\\Program Files\\Quorvel\\quorvel.exe";

}  // namespace

std::string StartRefusal(uint32_t processId, std::u16string_view image) {
    if (processId == 0) return "0 is the idle process's id";
    if (processId == sim::ps::kSystemProcessId) return "4 is System's id";
    if (processId % 4 != 0) return "its id is not a multiple of 4";
    if (image.size() > sim::ps::kMaxImageFileNameLength) {
        return "its image name is longer than " + std::to_string(sim::ps::kMaxImageFileNameLength) +
               " characters";
    }
    return {};
}

uint32_t StartRunningProcesses(const workload::Workload& workload,
                               const std::function<void(const std::string&)>& problem) {
    std::set<uint32_t> known{sim::ps::kSystemProcessId};
    for (const auto& p : workload.Running) {
        if (sim::ps::CreateProcess(p.ParentId, p.ImagePath, p.ProcessId) == 0) {
            const std::string why = StartRefusal(p.ProcessId, p.ImagePath);
            problem("cannot start process " + std::to_string(p.ProcessId) +
                    (why.empty() ? "" : ": " + why));
        }
        known.insert(p.ProcessId);
    }
    // Where the log names the image of a process it never shows starting.
    std::map<uint32_t, std::u16string> images;
    for (const Step& s : workload.Steps) {
        if (s.Kind != StepKind::ProcessStart && !s.ImagePath.empty()) {
            images.emplace(s.ProcessId, s.ImagePath);
        }
    }
    std::set<uint32_t> referenced;
    auto use = [&](uint32_t pid) {
        if (pid == 0 || known.count(pid)) return;
        known.insert(pid);
        // Its parent is unknown: System stands in.
        if (sim::ps::CreateProcess(sim::ps::kSystemProcessId, images[pid], pid) == 0) {
            const std::string why = StartRefusal(pid, images[pid]);
            problem("cannot start process " + std::to_string(pid) +
                    (why.empty() ? "" : ": " + why));
        }
    };
    for (const Step& s : workload.Steps) {
        switch (s.Kind) {
            case StepKind::ProcessStart:
                use(s.ParentId);
                known.insert(s.ProcessId);
                break;
            case StepKind::ClientPause:
            case StepKind::ClientResume:
                break;
            default:
                use(s.ProcessId);
                break;
        }
        referenced.insert(s.ProcessId);
        referenced.insert(s.ParentId);
    }
    uint32_t client = 9000;
    while (known.count(client) || referenced.count(client) || sim::ps::ProcessExists(client)) {
        client += 4;
    }
    sim::ps::CreateProcess(sim::ps::kSystemProcessId, kClientImage, client);
    return client;
}

}  // namespace quorvel::player
