// The client's back end over the real devices of a Windows machine with
// both drivers loaded. Built only into the Windows client.
#pragma once

#include <memory>

#include "client/Backend.h"

namespace quorvel::client {

std::unique_ptr<Backend> MakeWin32Backend();

}  // namespace quorvel::client
