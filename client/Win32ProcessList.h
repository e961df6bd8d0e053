// The processes running on this Windows machine, read once when `watch`
// starts, so that events of processes started before it name their image.
#pragma once

#include <string>
#include <vector>

#include "client/ProcessJoin.h"

namespace quorvel::client {

// Empty with *error when the list cannot be read. A process whose image path
// cannot be queried is listed by its file name; one whose creation time
// cannot be read (System, protected processes) without a start.
std::vector<ListedProcess> ListWin32Processes(std::string* error);

}  // namespace quorvel::client
