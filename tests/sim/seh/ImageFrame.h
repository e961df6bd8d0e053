// A function with __try blocks as image code has it: the frame that clang
// lays out for i686-pc-windows-msvc (registration at ebp-28 after the saved
// ebx, edi and esi; try level, scope table, handler, next; the exception
// pointers at ebp-32 and the saved esp at ebp-36), linked at fs:[0] and run by
// the kernel's _except_handler3. Written in assembly, since the host compiler
// has no __try; the filters, __finally blocks and the body are lambdas.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/sim/seh/seh.h"

namespace quorvel::simtest {

// What the assembly reads: the scope table first, then the try level the body
// runs at and the handler to register.
struct FrameHead {
    sim::seh::ScopeEntry Table[2];
    int32_t Level;
    uint32_t Handler;
    void* Owner;
};

// Call's answers: the body returned, or the __except block of that level ran.
inline constexpr int kBodyReturned = 0;
inline constexpr int kExcept0 = 1;
inline constexpr int kExcept1 = 2;

class ImageFrame {
public:
    using Filter = std::function<int32_t(const sim::seh::ExceptionPointers&)>;

    // __try { body } __except (filter) { }
    static ImageFrame Except(Filter filter);
    // __try { body } __finally { finally }
    static ImageFrame Finally(std::function<void()> finally);
    // __try { __try { body } __finally { finally } } __except (filter) { }
    static ImageFrame FinallyInsideExcept(Filter filter, std::function<void()> finally);
    // __try { __try { body } __except (inner) { } } __except (outer) { }
    static ImageFrame ExceptInsideExcept(Filter outer, Filter inner);

    std::function<void()> Body;

    // Runs the frame in the calling thread (which must have a thread block).
    int Call();

    // For the assembly's callbacks.
    void RunBody() { Body(); }
    int32_t RunFilter(int level, const sim::seh::ExceptionPointers& pointers) {
        return filters_[level](pointers);
    }
    void RunFinally(int level) { finallies_[level](); }

private:
    FrameHead head_{};
    Filter filters_[2];
    std::function<void()> finallies_[2];
};

// A routine that stands for image code: loads the word at the address, and
// faults there on a bad one. Its code lies in [ImageCodeBegin, ImageCodeEnd).
uint32_t ImageLoad(const void* address);
// More image code: 100 / divisor (a divide error for 0), an invalid opcode,
// a breakpoint (int3 at ImageBreakpointAddress), a recursion without end.
uint32_t ImageDivide(uint32_t divisor);
void ImageInvalidOpcode();
void ImageBreakpoint();
uintptr_t ImageBreakpointAddress();
void ImageRecurse();
uintptr_t ImageCodeBegin();
uintptr_t ImageCodeEnd();

// The exception record and context behind a filter's pointers.
inline const sim::seh::ExceptionRecord& RecordOf(const sim::seh::ExceptionPointers& pointers) {
    return *reinterpret_cast<const sim::seh::ExceptionRecord*>(
        static_cast<uintptr_t>(pointers.ExceptionRecord));
}
// A filter may change the context it resumes with.
inline sim::seh::Context& ContextOf(const sim::seh::ExceptionPointers& pointers) {
    return *reinterpret_cast<sim::seh::Context*>(static_cast<uintptr_t>(pointers.ContextRecord));
}

}  // namespace quorvel::simtest
