// Processes a log shows at work (or as a parent) before it shows them
// start: they were running before the recording began.
#pragma once

#include <vector>

#include "tools/replay/LogContent.h"

namespace quorvel::replay {

// In order of first appearance; steps must be in time order. System (4) and
// the idle process (0) are left out: every run has them. Images come from the
// process's own steps, else from the log's naming of it as a parent; empty
// where the log never names one.
std::vector<workload::RunningProcess> FindRunningProcesses(const LogContent& log);

}  // namespace quorvel::replay
