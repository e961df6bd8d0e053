// _except_handler3, the frame handler of the compiler's __try frames on x86.
// The frame: the registration extended by the scope table and the try level,
// the exception-pointers slot and the saved esp below it; the frame
// function's ebp is the registration + 16. Each scope-table entry holds the
// enclosing try level, the filter (null for a __finally) and the handler.
#include "platform/sim/seh/internal.h"

#if defined(__i386__) && defined(__linux__)

namespace sim::seh {
namespace detail {
namespace {

uint32_t FrameEbp(const TryRegistration* registration) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(registration)) + kFrameEbpOffset;
}

const ScopeEntry& Entry(const TryRegistration* registration, int32_t level) {
    return reinterpret_cast<const ScopeEntry*>(registration->ScopeTable)[level];
}

// Runs the __finally blocks from the frame's current try level out to (not
// including) stopLevel, each level left before its block runs.
void LocalUnwind(TryRegistration* registration, int32_t stopLevel) {
    while (registration->TryLevel != kOutsideTry && registration->TryLevel != stopLevel) {
        const ScopeEntry& entry = Entry(registration, registration->TryLevel);
        registration->TryLevel = entry.EnclosingLevel;
        if (entry.Filter == 0) qv_seh_call_with_frame(entry.Handler, FrameEbp(registration));
    }
}

extern "C" int32_t ExceptHandler3(ExceptionRecord* record, TryRegistration* registration,
                                  Context* context, void* /*dispatcherContext*/) {
    if (record->ExceptionFlags & (kUnwinding | kExitUnwind)) {
        LocalUnwind(registration, kOutsideTry);
        return kContinueSearch;
    }
    ExceptionPointers pointers{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record)),
                               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context))};
    // The slot the filters read _exception_code() and _exception_info() from.
    reinterpret_cast<uint32_t*>(registration)[-1] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&pointers));
    for (int32_t level = registration->TryLevel; level != kOutsideTry;) {
        const ScopeEntry& entry = Entry(registration, level);
        if (entry.Filter != 0) {
            const int32_t verdict = qv_seh_call_with_frame(entry.Filter, FrameEbp(registration));
            if (verdict < 0) return kContinueExecution;
            if (verdict > 0) {
                // Inner frames first, then this frame's inner levels; the
                // handler block runs at the enclosing level.
                UnwindBelow(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(registration)),
                            context);
                LocalUnwind(registration, level);
                registration->TryLevel = entry.EnclosingLevel;
                RequireStateForHandler();
                qv_seh_jump_with_frame(entry.Handler, FrameEbp(registration));
            }
        }
        level = entry.EnclosingLevel;
    }
    return kContinueSearch;
}

}  // namespace
}  // namespace detail

void* ExceptHandler3Address() { return reinterpret_cast<void*>(&detail::ExceptHandler3); }

}  // namespace sim::seh

#endif
