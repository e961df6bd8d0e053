// Builds without libevtx (the 32-bit host build has none) cannot read .evtx.
#include "tools/replay/Readers.h"

namespace quorvel::replay {

bool ReadSysmonEvtx(const std::string& path, const EvtxReaderLimits&, LogContent*,
                    std::string* error) {
    *error = path + ": EVTX is not supported in this build (it was built without libevtx)";
    return false;
}

}  // namespace quorvel::replay
