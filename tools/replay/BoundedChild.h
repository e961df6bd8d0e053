// Runs work that may be led astray by a crafted input (a library reading a
// damaged file) in a child process with bounds on its memory and time, and
// hands its output back as messages. A child that breaks a bound, crashes or
// fails is reported; the calling process is never at its mercy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::replay {

// The bounds that decide are the child's own CPU time and address space,
// which a busy or slow machine does not change; the wall clock is only a far
// backstop against a child that blocks without using either.
struct ChildBounds {
    uint64_t ExtraMemoryBytes = 256ull << 20;  // address space beyond the parent's
    uint32_t CpuSeconds = 60;                  // CPU time of the whole work
    uint32_t WallSeconds = 600;                // backstop only
    // Named in the error of a child that breaks a bound: how to raise it.
    std::string CpuOption;
    std::string MemoryOption;
};

// What the child's work sends back: Send(message) for each piece, in order.
using ChildSend = std::function<bool(std::string_view message)>;

// The work: sends its pieces; false, with *error, when it fails.
using ChildWork = std::function<bool(const ChildSend& send, std::string* error)>;

// Runs work in a child. Each message it sends reaches receive(message) in
// this process, in order; receive may return false (with *error) to stop.
// True when the child ended with work's true. Otherwise *error says why:
// work's own error, receive's, or the bound the child broke, by name.
// The child dies with this process.
bool RunBounded(const ChildBounds& bounds, const ChildWork& work,
                const std::function<bool(std::string_view)>& receive, std::string* error);

}  // namespace quorvel::replay
