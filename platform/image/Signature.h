// The argument bytes of a kernel routine, from its signature, for the routine's
// calling convention: what the `@N` of its decorated import name must say.
// Each routine is matched against the convention it is bound as; a routine of
// another convention does not convert, so a mismatch fails the build.
#pragma once

#include <cstddef>

#include "platform/basetypes.h"

namespace quorvel::image {

// Each argument takes whole 4-byte stack slots.
template <typename T>
constexpr size_t StackSlotBytes() {
    return (sizeof(T) + 3) & ~size_t{3};
}

template <typename R, typename... P>
consteval size_t StdcallArgumentBytes(R(NTAPI*)(P...)) {
    return (0 + ... + StackSlotBytes<P>());
}

template <typename R, typename... P>
consteval size_t FastcallArgumentBytes(R(FASTCALL*)(P...)) {
    return (0 + ... + StackSlotBytes<P>());
}

template <typename R, typename... P>
consteval size_t CdeclArgumentBytes(R(__cdecl*)(P...)) {
    return (0 + ... + StackSlotBytes<P>());
}

template <typename R, typename... P>
consteval size_t CdeclArgumentBytes(R(__cdecl*)(P..., ...)) {
    return (0 + ... + StackSlotBytes<P>());
}

}  // namespace quorvel::image
