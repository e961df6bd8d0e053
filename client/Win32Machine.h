// What the Windows machine says about its names and its clock: the drive
// letters of the device map, the user the client runs as, and the local
// offset now. Windows build only.
#pragma once

#include "client/DisplayPath.h"

namespace quorvel::client {

// The drive letters that name a device (QueryDosDevice) and the SID of the
// user this process runs as (HKCU is that user's hive).
MachineNames QueryMachineNames();

// Minutes east of UTC in force now, daylight saving included.
int QueryLocalOffset();

}  // namespace quorvel::client
