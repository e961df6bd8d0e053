// What the tests of the user-mode kernel share: a fresh kernel per test, the
// echo driver's load and open, client buffers and guarded probes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "sim/EchoDriver.h"

namespace quorvel::simtest {

class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The kernel runs a DPC thread: death tests must start afresh.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        sim::ResetKernel();
        EchoDriverFaults = 0;
    }

    // Loads the echo driver with the given faults built in; fails the test
    // unless the load succeeds.
    sim::Driver* LoadEcho(ULONG faults = 0) {
        EchoDriverFaults = faults;
        sim::Driver* driver = nullptr;
        EXPECT_EQ(sim::LoadDriver(EchoDriverEntry, u"QuorvelSimEcho", &driver), STATUS_SUCCESS);
        return driver;
    }

    // Opens the echo driver's link; fails the test unless it opens.
    HANDLE OpenEcho(ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE,
                    sim::Token token = sim::Token::User) {
        HANDLE handle = nullptr;
        EXPECT_EQ(sim::ClientOpen(ECHO_LINK_NAME, access, token, &handle), STATUS_SUCCESS);
        return handle;
    }

    EchoExtension* Echo() { return static_cast<EchoExtension*>(EchoDevice->DeviceExtension); }
};

// A counted string over a literal, which outlives it.
inline UNICODE_STRING Counted(const char16_t* text) {
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, text);
    return string;
}

// What ProbeForWrite raises for a range, 0 when it raises nothing.
inline NTSTATUS ProbeCode(void* address, size_t length, ULONG alignment) {
    volatile NTSTATUS code = STATUS_SUCCESS;
    GUARD_TRY(Guard)
    ProbeForWrite(address, length, alignment);
    GUARD_EXCEPT(Guard, Code)
    code = Code;
    GUARD_END(Guard)
    return code;
}

// Leftovers joined for a readable failure message.
inline std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

}  // namespace quorvel::simtest
