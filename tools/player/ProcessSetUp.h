// The processes of a workload that run before the drivers load: those it
// declares running, those it uses before (or without) their start, and the
// monitoring client's own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "tools/workload/Workload.h"

namespace quorvel::player {

// Why the kernel cannot start a process of this id and image ("its id is
// not a multiple of 4", ...); empty when it can, as far as the id and the
// image decide.
std::string StartRefusal(uint32_t processId, std::u16string_view image);

// Starts them in the kernel, in the calling thread, and returns the
// identifier of the client's process.
uint32_t StartRunningProcesses(const workload::Workload& workload,
                               const std::function<void(const std::string&)>& problem);

}  // namespace quorvel::player
