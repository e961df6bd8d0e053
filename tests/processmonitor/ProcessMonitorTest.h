// What the process monitor's tests share: a fresh kernel per test, the driver
// loaded through the loader, a client handle on its link, and helpers to poll
// and to read a record as the client receives it.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "DriverForm.h"
#include "platform/sim/processes/processes.h"
#include "platform/sim/sim.h"
#include "processmonitor/ProcessMonitor.h"

namespace quorvel::test {

inline constexpr ULONG kTag = PROCESS_MONITOR_POOL_TAG;
inline constexpr std::u16string_view kNotepad =
    u"\\Device\\HarddiskVolume2\\Windows\\System32\\notepad.exe";

// A kernel-form image path of exactly `characters` characters (0: empty).
std::u16string ImagePathOfLength(size_t characters);

// The record as the client parses it, from the raw bytes of a poll.
ProcessEvent RecordFromBytes(const void* bytes);
// The image path of a record, up to its NUL.
std::u16string ImagePathOf(const ProcessEvent& record);

// Takes write access away from user pages behind the kernel's back: the probe
// still finds them writable, the copy faults. That is what another thread of
// the client does when it changes the protection between probe and copy.
inline void RevokeWriteAfterTheProbe(void* page, size_t bytes) {
    ASSERT_EQ(mprotect(page, bytes, PROT_READ), 0);
}
inline void RestoreWrite(void* page, size_t bytes) {
    ASSERT_EQ(mprotect(page, bytes, PROT_READ | PROT_WRITE), 0);
}

// The driver's lines of the debug output since the last ClearDebugLines.
std::vector<std::string> LinesContaining(std::string_view part);

struct PollResult {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
};

// Loads the process monitor in the form this program drives (a second one
// under another name).
NTSTATUS LoadProcessMonitor(sim::Driver** driver,
                            std::u16string_view name = u"QuorvelProcessMonitor");

// A fresh kernel; nothing loaded.
class ProcessMonitorKernelTest : public ::testing::Test {
protected:
    void SetUp() override { sim::ResetKernel(); }
};

// A fresh kernel with the process monitor loaded and a client handle open.
// TearDown unloads and requires that nothing was left behind.
class ProcessMonitorTest : public ProcessMonitorKernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    ProcessMonitorExtension* Extension() const;
    // Entries on the queue, counted by walking it; the count must agree.
    ULONG QueuedEntries() const;

    // One poll with the control code, into `output` (user memory).
    PollResult Poll(void* output, ULONG length, ULONG code = IOCTL_QUORVEL_GET_PROCINFO);
    // Polls into the fixture's user buffer; true and the record when one came.
    bool PollRecord(ProcessEvent* record);
    // Every record until the queue is empty, oldest first.
    std::vector<ProcessEvent> Drain();

    sim::Driver* driver_ = nullptr;
    HANDLE client_ = nullptr;
    unsigned char* buffer_ = nullptr;  // two pages of user memory
    bool unloaded_ = false;
};

}  // namespace quorvel::test
