// The bounded reader process: its limits are CPU time and address space, so
// that a busy machine reads a sound log as an idle one does; each limit it
// breaks is named; it does not outlive the process it reads for.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "replay/ReplayTestSupport.h"
#include "tools/replay/BoundedChild.h"

namespace quorvel::replay {
namespace {

using test::FixturePath;

std::string RunToError(const ChildBounds& bounds, const ChildWork& work) {
    std::string error;
    EXPECT_FALSE(RunBounded(
        bounds, work, [](std::string_view) { return true; }, &error));
    return error;
}

TEST(BoundedChild, EachLimitBrokenIsNamedWithItsOption) {
    ChildBounds bounds;
    bounds.CpuSeconds = 1;
    bounds.ExtraMemoryBytes = 32ull << 20;
    bounds.CpuOption = "--cpu-option";
    bounds.MemoryOption = "--memory-option";
    struct Case {
        const char* What;
        uint32_t WallSeconds;
        ChildWork Work;
        std::vector<std::string> Said;
    };
    const Case cases[] = {
        {"spins",
         600,
         [](const ChildSend&, std::string*) {
             for (volatile uint64_t i = 0;; i = i + 1) {
             }
             return true;
         },
         {"CPU-time limit of 1 s", "--cpu-option"}},
        {"asks for a gigabyte",
         600,
         [](const ChildSend&, std::string*) {
             std::vector<char> big(1u << 30, 'x');
             return big[12345] == 'x';
         },
         {"address-space limit of 32 MiB", "--memory-option"}},
        // Neither CPU nor memory: only the backstop ends it.
        {"blocks",
         1,
         [](const ChildSend&, std::string*) {
             for (;;) pause();
             return true;
         },
         {"wall-clock backstop of 1 s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        bounds.WallSeconds = c.WallSeconds;
        const std::string error = RunToError(bounds, c.Work);
        for (const std::string& said : c.Said) {
            EXPECT_NE(error.find(said), std::string::npos) << error;
        }
    }
}

// The reader started by a process that is then killed does not live on.
TEST(BoundedChild, TheReaderDiesWithItsParent) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t parent = fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        close(fds[0]);
        std::string error;
        RunBounded(
            {},
            [&](const ChildSend&, std::string*) {
                const pid_t self = getpid();
                if (write(fds[1], &self, sizeof self) != sizeof self) return false;
                for (;;) pause();
                return true;
            },
            [](std::string_view) { return true; }, &error);
        _exit(0);
    }
    close(fds[1]);
    pid_t reader = 0;
    ASSERT_EQ(read(fds[0], &reader, sizeof reader), static_cast<ssize_t>(sizeof reader));
    close(fds[0]);
    const int reader_fd = static_cast<int>(syscall(SYS_pidfd_open, reader, 0));
    ASSERT_GE(reader_fd, 0) << std::strerror(errno);
    kill(parent, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    // The reader's end makes its pidfd readable; a minute is only a backstop.
    pollfd ended{reader_fd, POLLIN, 0};
    const int polled = poll(&ended, 1, 60'000);
    close(reader_fd);
    if (polled != 1) kill(reader, SIGKILL);
    EXPECT_EQ(polled, 1) << "the reader outlived its parent";
}

// A machine whose one core is taken by a busier process: the reader gets a
// sliver of the core (an idle-class process beside a spinning one), many
// times the log's size in wall-clock time, and still reads the whole log.
TEST(BoundedReader, ReadsAFixtureWhileABusySiblingSharesItsOneCore) {
    QV_REQUIRE_FIXTURE(path, "sysmon-evtx/DE_sysmon-3-rdp-tun.evtx");
    if (!EvtxSupported()) GTEST_SKIP() << "this build reads no .evtx";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t slow = fork();
    ASSERT_GE(slow, 0);
    if (slow == 0) {
        close(fds[0]);
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
        int core = 0;
        while (core < CPU_SETSIZE && !CPU_ISSET(core, &allowed)) ++core;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(3);
        const pid_t sibling = fork();
        if (sibling == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (volatile uint64_t i = 0;; i = i + 1) {
            }
        }
        const sched_param idle{};
        if (sched_setscheduler(0, SCHED_IDLE, &idle) != 0) _exit(4);
        workload::Workload loaded;
        std::string error;
        const bool ok = LoadReplay(path, {}, &loaded, &error);
        kill(sibling, SIGKILL);
        waitpid(sibling, nullptr, 0);
        const std::string said = ok ? std::to_string(loaded.Steps.size()) + " steps" : error;
        if (write(fds[1], said.data(), said.size()) < 0) _exit(5);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    std::string said;
    char chunk[4096];
    for (ssize_t got; (got = read(fds[0], chunk, sizeof chunk)) > 0;) said.append(chunk, got);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(slow, &status, 0), slow);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_NE(said.find(" steps"), std::string::npos) << said;
}

}  // namespace
}  // namespace quorvel::replay
