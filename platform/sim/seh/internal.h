// What the parts of the exception dispatch share: the thread information
// block, the image ranges, the unwinds and the routines written in assembly
// that enter code with a frame's registers.
#pragma once

#include <cstdint>

#include "platform/sim/seh/seh.h"

namespace sim::seh::detail {

// The thread information block at %fs, laid out as the x86 kernel's: the
// exception list at 0, the stack bounds, the block's own address at 0x18.
struct ThreadBlock {
    uint32_t ExceptionList;
    uint32_t StackBase;   // one past the highest address of the stack
    uint32_t StackLimit;  // its lowest address
    uint32_t SubSystemTib;
    uint32_t FiberData;
    uint32_t ArbitraryUserPointer;
    uint32_t Self;
};
static_assert(sizeof(ThreadBlock) == 0x1C);

// The calling thread's block, or null; safe in a signal handler.
ThreadBlock* CurrentBlock();

// The image whose code holds the address, and the offset in it; null when
// none does. Safe in a signal handler.
const char* ImageAt(uintptr_t address, uintptr_t* offset);

// Whether the registration lies on the thread's stack, aligned.
bool RegistrationValid(const ThreadBlock& block, uint32_t registration);

// Calls a registration's handler as the dispatcher does; the handler's
// dispatcher context (the frame a nested exception reaches back to) goes to
// *dispatcherContext when given.
int32_t CallHandler(uint32_t registration, ExceptionRecord* record, Context* context,
                    uint32_t* dispatcherContext = nullptr);

// Unwinds every registration below stopAt (the handlers called with
// kUnwinding, each unlinked after its call), and forgets the guard frames
// below it: the frames a handler at stopAt jumps over.
void UnwindBelow(uintptr_t stopAt, Context* context);

// The checks before an image frame's handler block runs: no spin lock taken
// since the kernel entered the driver is still held.
void RequireStateForHandler();

[[noreturn]] void Dispatch(ExceptionRecord* record, Context* context);

}  // namespace sim::seh::detail

// Written in assembly (thunks.cpp).
extern "C" {
// Calls a filter or __finally routine with ebp = frame; its eax.
int32_t qv_seh_call_with_frame(uint32_t routine, uint32_t frame);
// Jumps to an __except block with ebp = frame; the block sets its own esp.
[[noreturn]] void qv_seh_jump_with_frame(uint32_t target, uint32_t frame);
// Loads every register of the context (the fxsave image too when the flags
// say so) and goes on at its eip.
[[noreturn]] void qv_seh_resume(const sim::seh::Context* context);
// Where a redirected fault resumes: saves the floating-point state into the
// context, then dispatches (qv_seh_dispatch_fault).
void qv_seh_fault_entry();
[[noreturn]] void qv_seh_dispatch_fault(sim::seh::ExceptionRecord* record,
                                        sim::seh::Context* context);
}
