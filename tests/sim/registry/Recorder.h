// A tiny kernel-style test driver whose registry callback records every
// notification it sees, and the fixture that loads it into a fresh kernel.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/registry/registry.h"
#include "platform/sim/sim.h"

namespace quorvel::simtest {

// What the callback read from one notification, in its own thread.
struct Notification {
    LONG Class = -1;
    PVOID Argument = nullptr;
    ULONG ProcessId = 0;
    // The Object field as passed, and the key object it names: the same for
    // every class but post-create and post-open, whose field holds the
    // address of the location that holds the key object.
    PVOID ObjectField = nullptr;
    PVOID Object = nullptr;
    // The key object's name through ObQueryNameString, two passes.
    NTSTATUS FirstNameStatus = 0;
    NTSTATUS SecondNameStatus = 0;
    ULONG NeededLength = 0;
    std::u16string KeyPath;
    // Class-specific fields.
    std::u16string CompleteName;
    NTSTATUS Status = 0;  // post records
    PVOID PreInformation = nullptr;
    PVOID PreObject = nullptr;  // the Object of the pre record a post names
    std::u16string ValueName;
    ULONG Type = 0;
    std::vector<uint8_t> Data;
    ULONG DataSize = 0;
    ULONG TitleIndex = 0;
    ULONG InfoClass = 0;
    ULONG Index = 0;
    std::u16string NewName;
    std::vector<std::u16string> MultipleNames;
};

class Recorder {
public:
    static Recorder& Instance();

    void Record(Notification notification);
    std::vector<Notification> Take();  // and forget them
    std::vector<LONG> TakeClasses();
    void Clear();

    // The status the callback answers for a class (success by default).
    void Refuse(LONG notifyClass, NTSTATUS status);
    NTSTATUS AnswerFor(LONG notifyClass) const;
    // Runs at the end of each callback, in the operation's thread.
    void SetHook(std::function<void(const Notification&)> hook);
    void RunHook(const Notification& notification);
    void Reset();

private:
    std::mutex lock_;
    std::vector<Notification> log_;
    std::function<void(const Notification&)> hook_;
    std::array<std::atomic<NTSTATUS>, MaxRegNtNotifyClass> answers_{};
};

// A fresh kernel with the recorder driver loaded; unloading it must leave
// nothing behind.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Unload, reset the kernel, load again.
    void RestartKernel();

    // Create (or open) a key by absolute name; fails the test otherwise.
    HANDLE Create(std::u16string_view path);
    void Close(HANDLE key);

    sim::Driver* driver_ = nullptr;
};

std::u16string U16(std::string_view ascii);

}  // namespace quorvel::simtest
