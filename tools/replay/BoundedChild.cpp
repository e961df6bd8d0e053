#include "tools/replay/BoundedChild.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace quorvel::replay {

namespace {

// Message framing on the pipe: a 1-byte kind, a 4-byte length, the bytes.
enum : char { kData = 'D', kFailure = 'F' };

bool WriteAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool SendFrame(int fd, char kind, std::string_view message) {
    const uint32_t length = static_cast<uint32_t>(message.size());
    char header[5];
    header[0] = kind;
    std::memcpy(header + 1, &length, sizeof length);
    return WriteAll(fd, header, sizeof header) && WriteAll(fd, message.data(), message.size());
}

uint64_t AddressSpaceBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%llu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

std::string RaiseWith(const std::string& option) {
    return option.empty() ? std::string() : " (" + option + " raises it)";
}

std::string MemoryLimitOf(const ChildBounds& bounds) {
    return "its address-space limit of " + std::to_string(bounds.ExtraMemoryBytes >> 20) + " MiB" +
           RaiseWith(bounds.MemoryOption);
}

void SetLimit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    setrlimit(resource, &limit);
}

[[noreturn]] void RunChild(int fd, pid_t parent, const ChildBounds& bounds, const ChildWork& work) {
    // A reader whose parent is gone has no one to read for.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    // The CPU bound ends the child by SIGXCPU (SIGKILL a second later), and
    // leaves no core file behind.
    signal(SIGXCPU, SIG_DFL);
    SetLimit(RLIMIT_CORE, 0, 0);
    SetLimit(RLIMIT_CPU, bounds.CpuSeconds, bounds.CpuSeconds + 1);
    // The limit counts what the process already maps (a sanitizer's shadow
    // included), so that only what the work adds is bounded.
    const uint64_t limit = AddressSpaceBytes() + bounds.ExtraMemoryBytes;
    SetLimit(RLIMIT_AS, static_cast<rlim_t>(limit), static_cast<rlim_t>(limit));
    std::string failure;
    const ChildSend send = [fd](std::string_view message) { return SendFrame(fd, kData, message); };
    // The work must not return into the caller's code in this process.
    bool ok = false;
    try {
        ok = work(send, &failure);
    } catch (const std::bad_alloc&) {
        failure = "the reader ran out of memory at " + MemoryLimitOf(bounds);
    } catch (...) {
        failure = "the reader failed with an exception";
    }
    if (!ok) SendFrame(fd, kFailure, failure);
    close(fd);
    _exit(ok ? 0 : 1);
}

double CpuSecondsOf(const rusage& usage) {
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Why a child that did not end well ended, naming the bound it broke.
std::string EndOf(const ChildBounds& bounds, int status, const rusage& usage) {
    const std::string memory = MemoryLimitOf(bounds);
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGXCPU || (signal == SIGKILL && CpuSecondsOf(usage) >= bounds.CpuSeconds)) {
            return "the reader reached its CPU-time limit of " + std::to_string(bounds.CpuSeconds) +
                   " s" + RaiseWith(bounds.CpuOption);
        }
        return std::string("the reader was stopped by signal ") + std::to_string(signal) + " (" +
               strsignal(signal) + "), most likely at " + memory;
    }
    // Ended without saying why: a run-time that stops a process whose
    // allocation failed (a sanitizer's) exits this way.
    return "the reader ended with status " + std::to_string(WEXITSTATUS(status)) +
           ", most likely at " + memory;
}

}  // namespace

bool RunBounded(const ChildBounds& bounds, const ChildWork& work,
                const std::function<bool(std::string_view)>& receive, std::string* error) {
    int fds[2];
    if (pipe(fds) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        *error = std::string("cannot start a reader process: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        RunChild(fds[1], parent, bounds, work);
    }
    close(fds[1]);

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(bounds.WallSeconds);
    std::string pending;
    std::string failure;
    bool workFailed = false;
    bool stopped = false;
    bool timedOut = false;
    bool open = true;
    char chunk[65536];
    while (open && !stopped) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd ready{fds[0], POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) continue;  // the deadline is checked above
        const ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            open = false;
            break;
        }
        pending.append(chunk, static_cast<size_t>(got));
        // Hand on every whole frame.
        size_t at = 0;
        while (pending.size() - at >= 5) {
            uint32_t length;
            std::memcpy(&length, pending.data() + at + 1, sizeof length);
            if (pending.size() - at - 5 < length) break;
            const char kind = pending[at];
            const std::string_view message(pending.data() + at + 5, length);
            if (kind == kFailure) {
                workFailed = true;
                failure.assign(message);
            } else {
                if (!receive(message)) {
                    stopped = true;
                    break;
                }
            }
            at += 5 + length;
        }
        pending.erase(0, at);
    }
    close(fds[0]);
    if (timedOut || stopped) kill(child, SIGKILL);
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (stopped) return false;
    if (timedOut) {
        *error = "the reader ran past the wall-clock backstop of " +
                 std::to_string(bounds.WallSeconds) + " s";
        return false;
    }
    if (workFailed && WIFEXITED(status)) {
        *error = failure.empty() ? std::string("the reader failed") : failure;
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = EndOf(bounds, status, usage);
        return false;
    }
    return true;
}

}  // namespace quorvel::replay
