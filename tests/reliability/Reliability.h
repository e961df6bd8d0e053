// What the reliability programs share: the size of a run (short by default,
// long when scripts/reliability.sh asks through the environment), the host
// process's own heap, and the figures each program reports.
#pragma once

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorvel::reliability {

// $name as a count, or fallback when unset or not a number.
inline long long CountFromEnvironment(const char* name, long long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    return (end != nullptr && *end == '\0' && value >= 0) ? value : fallback;
}

// Bytes the host's allocator has handed out and not had back.
inline long long HostHeapBytes() { return static_cast<long long>(mallinfo2().uordblks); }

// Whether the allocator reports its use: a sanitizer's own allocator does not.
inline bool HostHeapIsMeasured() { return HostHeapBytes() != 0; }

// One figure, on a line of its own that scripts/reliability.sh collects.
inline void Figure(const std::string& text) {
    std::printf("reliability: %s\n", text.c_str());
    std::fflush(stdout);
}

}  // namespace quorvel::reliability
