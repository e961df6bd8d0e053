/*
 * Runs a lambda inside a hand-built stack frame with one or two guarded levels, so that the
 * exception handler meets the layout that image code has. A factory fills the scope table with the
 * addresses of assembly routines and keeps the lambdas at the matching index. Call passes the head
 * to the assembly, which links the registration at fs:[0], calls back for the body and unlinks on
 * the way out. Filters and __finally routines find the head through ebp and call back with their
 * level. Small assembly routines fault on purpose; outside i386, stubs take the place of all this.
 */
#include "sim/seh/ImageFrame.h"

#if defined(__i386__)

using quorvel::simtest::FrameHead;
using quorvel::simtest::ImageFrame;

extern "C" {
// Reads FrameHead by fixed offsets: the table at 0, so that the head's address also serves as the
// scope table's, Level at 24 (after two entries of 12 bytes) and Handler at 28. The try level is
// -1 until the registration is linked and again before it is unlinked.
int qv_test_frame(FrameHead* head);
// Entered with ebp 12 below the frame's own: it takes esp back from the saved slot, adds 12 to ebp
// and joins the common exit, which unlinks the registration. The answer is 1 here and 2 in the
// other block.
void qv_test_except0();
void qv_test_except1();
void qv_test_filter0();
void qv_test_filter1();
void qv_test_finally0();
void qv_test_finally1();
uint32_t qv_test_image_load(const void* address);
uint32_t qv_test_image_divide(uint32_t divisor);
void qv_test_image_invalid_opcode();
void qv_test_image_breakpoint();
void qv_test_image_breakpoint_at();
// A level takes 1028 bytes (1024 and the return address) and writes to its lowest word, so the
// stack is touched in steps smaller than a 4096-byte page.
void qv_test_image_recurse();
void qv_test_image_end();

void qv_test_run_body(FrameHead* head) { static_cast<ImageFrame*>(head->Owner)->RunBody(); }
int32_t qv_test_run_filter(FrameHead* head, const sim::seh::ExceptionPointers* pointers,
                           int level) {
    return static_cast<ImageFrame*>(head->Owner)->RunFilter(level, *pointers);
}
// The pointers go unused: one assembly macro makes both kinds of routine and pushes the same three
// arguments.
void qv_test_run_finally(FrameHead* head, const sim::seh::ExceptionPointers*, int level) {
    static_cast<ImageFrame*>(head->Owner)->RunFinally(level);
}
}

// The filters and __finally routines are entered with ebp = registration + 16
// and find the frame's locals from it, as the compiler's do: the exception
// pointers at ebp-20, the head (a local of the frame) at ebp-28.
__asm__(R"(
    .text
    .p2align 4
    .globl qv_test_frame
    .type qv_test_frame, @function
qv_test_frame:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %edi
    pushl %esi
    subl $32, %esp
    andl $-16, %esp
    movl 8(%ebp), %eax
    movl %eax, -40(%ebp)
    movl %esp, -36(%ebp)
    movl $-1, -16(%ebp)
    movl %eax, -20(%ebp)
    movl 28(%eax), %ecx
    movl %ecx, -24(%ebp)
    leal -28(%ebp), %ecx
    movl %fs:0, %edx
    movl %edx, -28(%ebp)
    movl %ecx, %fs:0
    movl 24(%eax), %ecx
    movl %ecx, -16(%ebp)
    subl $12, %esp
    pushl %eax
    call qv_test_run_body
    addl $16, %esp
    movl $-1, -16(%ebp)
    xorl %eax, %eax
.Lqv_test_leave:
    movl -28(%ebp), %ecx
    movl %ecx, %fs:0
    leal -12(%ebp), %esp
    popl %esi
    popl %edi
    popl %ebx
    popl %ebp
    ret

    .globl qv_test_except0
qv_test_except0:
    movl -24(%ebp), %esp
    addl $12, %ebp
    movl $1, %eax
    jmp .Lqv_test_leave

    .globl qv_test_except1
qv_test_except1:
    movl -24(%ebp), %esp
    addl $12, %ebp
    movl $2, %eax
    jmp .Lqv_test_leave
    .size qv_test_frame, .-qv_test_frame

.macro QV_TEST_SCOPE_ROUTINE name, level, callback
    .p2align 4
    .globl \name
    .type \name, @function
\name:
    pushl %ebp
    movl %esp, %ebp
    movl (%ebp), %eax
    andl $-16, %esp
    subl $4, %esp
    pushl $\level
    pushl -20(%eax)
    pushl -28(%eax)
    call \callback
    leave
    ret
    .size \name, .-\name
.endm

    QV_TEST_SCOPE_ROUTINE qv_test_filter0, 0, qv_test_run_filter
    QV_TEST_SCOPE_ROUTINE qv_test_filter1, 1, qv_test_run_filter
    QV_TEST_SCOPE_ROUTINE qv_test_finally0, 0, qv_test_run_finally
    QV_TEST_SCOPE_ROUTINE qv_test_finally1, 1, qv_test_run_finally

    .p2align 4
    .globl qv_test_image_load
    .type qv_test_image_load, @function
qv_test_image_load:
    movl 4(%esp), %eax
    movl (%eax), %eax
    ret
    .globl qv_test_image_divide
qv_test_image_divide:
    movl $100, %eax
    xorl %edx, %edx
    divl 4(%esp)
    ret
    .globl qv_test_image_invalid_opcode
qv_test_image_invalid_opcode:
    ud2
    ret
    .globl qv_test_image_breakpoint
    .globl qv_test_image_breakpoint_at
qv_test_image_breakpoint:
qv_test_image_breakpoint_at:
    int3
    ret
    .globl qv_test_image_recurse
qv_test_image_recurse:
    subl $1024, %esp
    movl $0, (%esp)
    call qv_test_image_recurse
    addl $1024, %esp
    ret
    .globl qv_test_image_end
qv_test_image_end:
    ret
    .size qv_test_image_load, .-qv_test_image_load
)");

namespace quorvel::simtest {
namespace {

uint32_t Code(void (*routine)()) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(routine));
}

}  // namespace

ImageFrame ImageFrame::Except(Filter filter) {
    ImageFrame frame;
    // An entry is the enclosing level, the filter and the handler; -1 says that nothing encloses
    // this one.
    frame.head_.Table[0] = {-1, Code(qv_test_filter0), Code(qv_test_except0)};
    frame.head_.Level = 0;
    frame.filters_[0] = std::move(filter);
    return frame;
}

ImageFrame ImageFrame::Finally(std::function<void()> finally) {
    ImageFrame frame;
    // A filter of 0 marks the entry as a __finally block.
    frame.head_.Table[0] = {-1, 0, Code(qv_test_finally0)};
    frame.head_.Level = 0;
    frame.finallies_[0] = std::move(finally);
    return frame;
}

ImageFrame ImageFrame::FinallyInsideExcept(Filter filter, std::function<void()> finally) {
    ImageFrame frame = Except(std::move(filter));
    // Entry 1 names level 0 as the one around it, and the body starts at level 1, so the search
    // goes from 1 to 0 and then to -1.
    frame.head_.Table[1] = {0, 0, Code(qv_test_finally1)};
    frame.head_.Level = 1;
    frame.finallies_[1] = std::move(finally);
    return frame;
}

ImageFrame ImageFrame::ExceptInsideExcept(Filter outer, Filter inner) {
    ImageFrame frame = Except(std::move(outer));
    frame.head_.Table[1] = {0, Code(qv_test_filter1), Code(qv_test_except1)};
    frame.head_.Level = 1;
    frame.filters_[1] = std::move(inner);
    return frame;
}

uint32_t ImageLoad(const void* address) { return qv_test_image_load(address); }
uint32_t ImageDivide(uint32_t divisor) { return qv_test_image_divide(divisor); }
void ImageInvalidOpcode() { qv_test_image_invalid_opcode(); }
void ImageBreakpoint() { qv_test_image_breakpoint(); }
uintptr_t ImageBreakpointAddress() {
    return reinterpret_cast<uintptr_t>(&qv_test_image_breakpoint_at);
}
void ImageRecurse() { qv_test_image_recurse(); }
uintptr_t ImageCodeBegin() { return reinterpret_cast<uintptr_t>(&qv_test_image_load); }
uintptr_t ImageCodeEnd() { return reinterpret_cast<uintptr_t>(&qv_test_image_end); }

int ImageFrame::Call() {
    // Set here and not in the factories, which return the frame by value: the callbacks need the
    // address of the object that is being run.
    head_.Owner = this;
    head_.Handler =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sim::seh::ExceptHandler3Address()));
    return qv_test_frame(&head_);
}

}  // namespace quorvel::simtest

#else

namespace quorvel::simtest {

ImageFrame ImageFrame::Except(Filter) { return {}; }
ImageFrame ImageFrame::Finally(std::function<void()>) { return {}; }
ImageFrame ImageFrame::FinallyInsideExcept(Filter, std::function<void()>) { return {}; }
ImageFrame ImageFrame::ExceptInsideExcept(Filter, Filter) { return {}; }
int ImageFrame::Call() {
    head_.Owner = this;
    // Matches none of the three answers of a real run; the body is not called.
    return -1;
}
uint32_t ImageLoad(const void*) { return 0; }
uint32_t ImageDivide(uint32_t) { return 0; }
void ImageInvalidOpcode() {}
void ImageBreakpoint() {}
uintptr_t ImageBreakpointAddress() { return 0; }
void ImageRecurse() {}
uintptr_t ImageCodeBegin() { return 0; }
uintptr_t ImageCodeEnd() { return 0; }

}  // namespace quorvel::simtest

#endif
