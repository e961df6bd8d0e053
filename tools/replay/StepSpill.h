// The steps of a streamed log, written once in time order to an unnamed
// temporary file and read back for each pass: a long log is parsed once,
// and its steps take disk, not memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/workload/Workload.h"

namespace quorvel::replay {

class StepSpill {
public:
    StepSpill() = default;
    StepSpill(const StepSpill&) = delete;
    StepSpill& operator=(const StepSpill&) = delete;
    ~StepSpill();

    // An unnamed file in $TMPDIR (else /tmp), gone when this is.
    bool Open(std::string* error);
    bool Write(const workload::Step& step, std::string* error);
    // Writes what is still buffered; then ForEach may read.
    bool Finish(std::string* error);
    // Every step written, in the order written; stops when visit returns false.
    bool ForEach(const std::function<bool(const workload::Step&)>& visit, std::string* error) const;

private:
    bool Flush(std::string* error);

    int fd_ = -1;
    std::string pending_;   // encoded steps not yet written
    uint64_t written_ = 0;  // bytes in the file
};

}  // namespace quorvel::replay
