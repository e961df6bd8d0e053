// Processes a log shows at work (or as a parent) before it shows them
// start: they were running before the recording began.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "tools/replay/LogContent.h"

namespace quorvel::replay {

// Told every step in time order; keeps only what it must per process id.
class RunningFinder {
public:
    void See(const workload::Step& step);
    // The images the log names for parents of the processes it starts.
    void NameParents(const std::map<uint32_t, std::u16string>& parentImages);
    // In order of first appearance. System (4) and the idle process (0) are
    // left out: every run has them. Images come from the process's own steps,
    // else from the log's naming of it as a parent; empty where the log never
    // names one.
    std::vector<workload::RunningProcess> Running() const;

private:
    std::map<uint32_t, std::u16string> images_;
    std::set<uint32_t> seen_ = {0, 4};
    std::vector<uint32_t> running_;
};

// The same over steps held in time order.
std::vector<workload::RunningProcess> FindRunningProcesses(const LogContent& log);

}  // namespace quorvel::replay
