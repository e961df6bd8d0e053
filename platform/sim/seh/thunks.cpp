// The routines of the exception dispatch that must set registers the
// compiler does not let C++ set: ebp for a frame's filters and handlers, every
// register for a resumed context, the floating-point state of a fault.
#include "platform/sim/seh/internal.h"

#if defined(__i386__) && defined(__linux__)

#include <cstddef>

// The assembly below reaches context fields by literal offset, so a layout change must stop the
// build here; from Edi the registers follow in four-byte steps, putting Eax at 0xB0.
static_assert(offsetof(sim::seh::Context, Edi) == 0x9C);
static_assert(offsetof(sim::seh::Context, Eip) == 0xB8);
// fxsave and fxrstor fault unless their operand is 16-byte aligned, so a context passed to them
// must start at an address that is 4 modulo 16.
static_assert(offsetof(sim::seh::Context, ExtendedRegisters) == 0xCC);

// The filter call keeps the old esp in esi, since ebp belongs to the frame, so the routine must
// preserve esi. Resuming overwrites the 16 bytes below the target esp: for 0x1000 the words start
// at 0xFF0, and three pops and the ret end at 0x1000. Flags are popped after the last arithmetic,
// which would change them. The fault entry jumps, so the dispatcher finds the same two arguments.
__asm__(R"(
    .text
    .p2align 4
    .globl qv_seh_call_with_frame
    .hidden qv_seh_call_with_frame
    .type qv_seh_call_with_frame, @function
qv_seh_call_with_frame:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 20(%esp), %eax
    movl 24(%esp), %ecx
    movl %esp, %esi
    andl $-16, %esp
    movl %ecx, %ebp
    call *%eax
    movl %esi, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size qv_seh_call_with_frame, .-qv_seh_call_with_frame

    .p2align 4
    .globl qv_seh_jump_with_frame
    .hidden qv_seh_jump_with_frame
    .type qv_seh_jump_with_frame, @function
qv_seh_jump_with_frame:
    movl 4(%esp), %eax
    movl 8(%esp), %ebp
    jmp *%eax
    .size qv_seh_jump_with_frame, .-qv_seh_jump_with_frame

    .p2align 4
    .globl qv_seh_resume
    .hidden qv_seh_resume
    .type qv_seh_resume, @function
qv_seh_resume:
    movl 4(%esp), %ecx
    movl (%ecx), %eax
    andl $0x20, %eax
    jz 1f
    fxrstor 0xCC(%ecx)
1:
    # Four words below the target esp: edx, ecx, eflags, eip.
    movl 0xC4(%ecx), %edx
    subl $16, %edx
    movl 0xB8(%ecx), %eax
    movl %eax, 12(%edx)
    movl 0xC0(%ecx), %eax
    movl %eax, 8(%edx)
    movl 0xAC(%ecx), %eax
    movl %eax, 4(%edx)
    movl 0xA8(%ecx), %eax
    movl %eax, (%edx)
    movl 0xB0(%ecx), %eax
    movl 0xA4(%ecx), %ebx
    movl 0xA0(%ecx), %esi
    movl 0x9C(%ecx), %edi
    movl 0xB4(%ecx), %ebp
    movl %edx, %esp
    popl %edx
    popl %ecx
    popfl
    ret
    .size qv_seh_resume, .-qv_seh_resume

    .p2align 4
    .globl qv_seh_fault_entry
    .hidden qv_seh_fault_entry
    .type qv_seh_fault_entry, @function
qv_seh_fault_entry:
    movl 8(%esp), %eax
    fxsave 0xCC(%eax)
    fninit
    jmp qv_seh_dispatch_fault
    .size qv_seh_fault_entry, .-qv_seh_fault_entry
)");

#endif
