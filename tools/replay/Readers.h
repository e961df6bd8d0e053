// The readers of each log format, behind LoadReplay. Each appends steps in
// log order; LoadReplay sorts them by time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "tools/replay/LogContent.h"
#include "tools/replay/Replay.h"

namespace quorvel::replay {

bool ReadWholeFile(const std::string& path, std::string* text, std::string* error);

// The longest JSON line and the deepest nesting the reader accepts; a line
// past either is an error at its line, and a longer line is never held whole.
inline constexpr size_t kMaxSysmonJsonLineBytes = size_t{1} << 20;
inline constexpr size_t kMaxSysmonJsonDepth = 64;

// Line by line from in: the log is never held whole.
bool ReadSysmonJson(const std::string& path, std::istream& in, LogContent* log, std::string* error);

// The file's layout is checked a chunk at a time before libevtx reads it.
// libevtx reads in a process of its own, within limits.
bool ReadSysmonEvtx(const std::string& path, const EvtxReaderLimits& limits, LogContent* log,
                    std::string* error);

// timeZoneBias turns the log's local times into UTC (UTC = local + bias).
// Read as a stream: the file is never held whole.
bool ReadProcmonCsv(const std::string& path, std::istream& in, int64_t timeZoneBias,
                    LogContent* log, std::string* error);

}  // namespace quorvel::replay
