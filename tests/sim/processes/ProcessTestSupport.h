// What the process manager's tests share: a fresh kernel per test, the
// recording driver, and a handle to a process opened from the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/processes/processes.h"
#include "platform/sim/sim.h"
#include "sim/processes/RecorderDriver.h"

namespace quorvel::simtest {

inline const std::u16string kNotepad = u"\\Device\\HarddiskVolume2\\Windows\\System32\\notepad.exe";
inline const std::u16string kExplorer = u"\\Device\\HarddiskVolume2\\Windows\\explorer.exe";

inline HANDLE AsHandle(ULONG id) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(id)); }

// The query as drivers reach it: by name, at run time.
inline PZW_QUERY_INFORMATION_PROCESS QueryRoutine() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"ZwQueryInformationProcess");
    return reinterpret_cast<PZW_QUERY_INFORMATION_PROCESS>(MmGetSystemRoutineAddress(&name));
}

// A handle to a live process, opened as a kernel-mode caller without
// OBJ_KERNEL_HANDLE: it is in the table of the process the test's thread runs
// in. Closed when the object goes.
class ProcessHandle {
public:
    explicit ProcessHandle(ULONG processId) {
        PEPROCESS process = nullptr;
        status_ = PsLookupProcessByProcessId(AsHandle(processId), &process);
        if (NT_SUCCESS(status_)) {
            status_ = ObOpenObjectByPointer(process, 0, nullptr, 0, nullptr, KernelMode, &handle_);
            ObfDereferenceObject(process);
        }
    }
    ~ProcessHandle() {
        if (handle_ != nullptr) {
            ZwClose(handle_);
        }
    }
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    NTSTATUS Status() const { return status_; }
    HANDLE Get() const { return handle_; }

private:
    NTSTATUS status_ = STATUS_UNSUCCESSFUL;
    HANDLE handle_ = nullptr;
};

class ProcessManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The kernel runs a DPC thread: death tests must start afresh.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        sim::ResetKernel();
        SetRecorderOptions({});
    }

    void TearDown() override {
        if (driver_ != nullptr) {
            EXPECT_EQ(UnloadRecorder(), std::vector<std::string>{});
        }
        SetRecorderOptions({});
        sim::ResetKernel();
    }

    void LoadRecorder() {
        ASSERT_EQ(sim::LoadDriver(RecorderDriverEntry, u"SimProcessRecorder", &driver_),
                  STATUS_SUCCESS);
    }

    // What the driver left behind; empty when it released everything.
    std::vector<std::string> UnloadRecorder() {
        std::vector<std::string> leftovers = sim::UnloadDriver(driver_);
        driver_ = nullptr;
        return leftovers;
    }

    sim::Driver* driver_ = nullptr;
};

}  // namespace quorvel::simtest
