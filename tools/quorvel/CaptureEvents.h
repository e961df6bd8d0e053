// The events of a --raw-out capture, decoded poll by poll: what decode
// prints and what report draws.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>

#include "client/Event.h"

namespace quorvel::tools {

struct CaptureStats {
    uint64_t Frames = 0;
    uint64_t RegistryFrames = 0;
    uint64_t ProcessFrames = 0;
    uint64_t Bytes = 0;
    uint64_t Errors = 0;  // damaged frames and polls, each told to onError
};

// Called before a poll's events with the poll's UTC time, the newest
// plausible local time among its records (none: no record tells), from
// which the poll's offset follows, and whether it is a process poll.
using CapturePollHook =
    std::function<void(int64_t pollUtc, std::optional<int64_t> newestLocal, bool processPoll)>;

// Reads the capture to its end, or until stop() is true. name goes into
// the messages ("capture.raw: offset 16: ...").
CaptureStats ReadCaptureEvents(std::istream& in, const std::string& name,
                               const std::function<void(const client::Event&)>& onEvent,
                               const std::function<void(const std::string&)>& onError,
                               const std::function<bool()>& stop,
                               const CapturePollHook& onPoll = {});

}  // namespace quorvel::tools
