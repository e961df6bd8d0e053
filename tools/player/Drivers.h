// Both drivers in the user-mode kernel: loaded through their entry routines
// or from their image files, and unloaded with the kernel's check of what
// each left behind.
#pragma once

#include <string>
#include <vector>

#include "tools/player/Player.h"

namespace sim {
struct Driver;
}

namespace quorvel::player {

class Drivers {
public:
    // Registry monitor first, then process monitor, compiled in or from
    // imageDir/<name>.sys when imageDir is not empty. A failed load is
    // checked at once; false with *error then.
    bool Load(const std::string& imageDir, std::vector<DriverCheck>* checks, std::string* error);
    // Those that loaded, in load order.
    void Unload(std::vector<DriverCheck>* checks);

private:
    sim::Driver* registry_ = nullptr;
    sim::Driver* process_ = nullptr;
};

}  // namespace quorvel::player
