// A tiny kernel-style driver for the process manager's tests: it registers a
// process notify routine that records every call, and from inside each call
// looks the process up, opens it and reads its image name in two passes, as
// a real monitor would, releasing everything it took.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"

namespace quorvel::simtest {

struct NotifyCall {
    ULONG ParentId = 0;
    ULONG ProcessId = 0;
    bool Create = false;
    std::thread::id Thread;
    ULONG CurrentProcess = 0;   // PsGetCurrentProcessId during the call
    NTSTATUS LookupStatus = 0;  // PsLookupProcessByProcessId of ProcessId
    NTSTATUS NameStatus = 0;    // the two-pass image-name query
    std::u16string ImageFileName;
};

NTSTATUS NTAPI RecorderDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// Every call recorded since the last take, in the order they ran.
std::vector<NotifyCall> TakeNotifyCalls();

// What the notify routine does besides recording.
struct RecorderOptions {
    bool QueryName = true;
    // Keep the lookup's reference instead of releasing it (a leak).
    bool LeakLookupReference = false;
    // Open the process once more without OBJ_KERNEL_HANDLE and leave that
    // handle open (a leak in the table of the process the call runs in).
    bool LeakProcessHandle = false;
    // Runs inside each call before it is recorded (to hold a call open).
    std::function<void(bool create, ULONG processId)> During;
};
void SetRecorderOptions(const RecorderOptions& options);

// Lookup, open, two queries, close, release: the image name of a process as
// a driver finds it. Usable from a driver routine or from a test's thread.
NTSTATUS QueryImageFileName(ULONG processId, std::u16string* imageFileName);

}  // namespace quorvel::simtest
