// What the registry monitor's tests share: a fresh kernel per test, a test key
// in the in-memory registry, the driver loaded through the loader, a client
// handle on its link, crafted notifications, and the client's record walk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DriverForm.h"
#include "platform/sim/registry/registry.h"
#include "platform/sim/sim.h"
#include "registrymonitor/RegistryMonitor.h"

namespace quorvel::regtest {

inline constexpr ULONG kTag = REGISTRY_MONITOR_POOL_TAG;
inline constexpr std::u16string_view kKeyPath = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Quorvel\\Test";
inline constexpr ULONG kBigBuffer = 2u * 1024 * 1024;

// One record as the client parses it from a poll's bytes.
struct Record {
    LONG NotifyClass = 0;
    TIME_FIELDS Time{};
    ULONG ProcessId = 0;
    ULONG Info = 0;
    std::u16string Name;  // without its NUL unit
    std::vector<uint8_t> Data;
    size_t Offset = 0;  // where it starts in the buffer
    size_t Length = 0;  // 36 + NameSize + DataSize
};

// Walks records stored back to back, as a client does; a malformed stream
// (a record running past the end, an odd or empty NameSize, a name without
// its NUL) fails the current test.
std::vector<Record> DecodeRecords(const uint8_t* bytes, size_t length);

// The lines of the debug output since the last ClearDebugLines that contain
// part.
std::vector<std::string> LinesContaining(std::string_view part);
// The line a faulted poll prints for an exception code.
std::string ExceptionLine(NTSTATUS code);
inline constexpr std::string_view kPurgeWarning =
    "QuorvelRegistryMonitor: WARNING Userspace IOCTL timeout, clearing old queued registry "
    "events";

// Local time fields of a system time under the current bias.
TIME_FIELDS LocalTimeFields(LONGLONG systemTime);
bool SameTime(const TIME_FIELDS& a, const TIME_FIELDS& b);

UNICODE_STRING Counted(std::u16string& text);

// Creates every missing key on an absolute path; returns a handle to the last.
HANDLE CreateKeyPath(std::u16string_view path);

struct PollResult {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
    std::vector<Record> Records;
};

// Loads the registry monitor in the form this program drives.
NTSTATUS LoadRegistryMonitor(sim::Driver** driver);

// A fresh kernel; nothing loaded.
class RegistryKernelTest : public ::testing::Test {
protected:
    void SetUp() override;
};

// A fresh kernel with the test key, the registry monitor loaded, its first
// purge run and a client handle open. TearDown unloads and requires that
// nothing was left behind, no pool of the driver's tag included.
class RegistryMonitorTest : public RegistryKernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    RegistryMonitorExtension* Extension() const;
    // Entries on the queue, counted by walking it under its lock.
    size_t QueuedEntries() const;
    // An empty poll: the driver marks the poll time (on a moved local clock).
    void MarkPoll();

    // One device-control request into `output` (user memory or not).
    PollResult PollInto(void* output, ULONG length, ULONG code = IOCTL_QUORVEL_GET_REGEVENTS);
    // One poll into the fixture's big user buffer, decoded.
    PollResult Poll(ULONG length = kBigBuffer);
    // Polls until nothing comes; every record, oldest first.
    std::vector<Record> Drain();

    // Crafted notifications, delivered in the calling thread.
    NTSTATUS Deliver(LONG notifyClass, void* parameters);
    // Class 7 on the test key: a record named kKeyPath with Info = infoClass.
    NTSTATUS NotifyQueryKey(KEY_INFORMATION_CLASS infoClass = KeyBasicInformation);
    // Class 13 with a complete name (the fast path when it starts with "\").
    NTSTATUS NotifyPostOpen(std::u16string completeName, NTSTATUS status = STATUS_SUCCESS);
    // Class 1 on the test key.
    NTSTATUS NotifySetValue(std::u16string valueName, ULONG type, std::vector<uint8_t> data);
    // Queues a record of exactly `length` bytes (at least 38): a post-open
    // name for an even length, a set value with data for an odd one (at least
    // the key path's record plus one byte).
    void QueueRecordOfLength(size_t length);

    PVOID KeyObject() const { return sim::reg::KeyObjectOf(key_); }

    sim::Driver* driver_ = nullptr;
    HANDLE client_ = nullptr;
    HANDLE key_ = nullptr;
    uint8_t* buffer_ = nullptr;  // kBigBuffer bytes of user memory
    bool unloaded_ = false;
};

}  // namespace quorvel::regtest
