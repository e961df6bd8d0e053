/*
 * Supplies 64-bit arithmetic to i386 images; other builds compile nothing here. Division,
 * remainder and product use the C++ operators behind a stdcall signature, while the shifts are
 * assembly because their operands arrive in registers. A shift by 32 to 63 moves one half into the
 * other and shifts by the rest: left by 40 puts the low word in the high one, shifts it by 8 and
 * clears the low word.
 */
#include "platform/sim/loader/compilerhelpers.h"

#if defined(__i386__)

extern "C" {

LONGLONG NTAPI ImageAllDiv(LONGLONG dividend, LONGLONG divisor) { return dividend / divisor; }
// Multiplies unsigned, so overflow wraps to the low 64 bits instead of being undefined.
LONGLONG NTAPI ImageAllMul(LONGLONG multiplicand, LONGLONG multiplier) {
    return static_cast<LONGLONG>(static_cast<ULONGLONG>(multiplicand) *
                                 static_cast<ULONGLONG>(multiplier));
}
// The remainder takes the dividend's sign: -7 and 3 give -1.
LONGLONG NTAPI ImageAllRem(LONGLONG dividend, LONGLONG divisor) { return dividend % divisor; }
ULONGLONG NTAPI ImageAullDiv(ULONGLONG dividend, ULONGLONG divisor) { return dividend / divisor; }
ULONGLONG NTAPI ImageAullRem(ULONGLONG dividend, ULONGLONG divisor) { return dividend % divisor; }
}

// Counts of 64 and more shift everything out (the sign for the arithmetic
// right shift), as the helpers do.
asm(R"(
    .text
    .globl ImageAllShl
    .type ImageAllShl, @function
ImageAllShl:
    cmpb $64, %cl
    jae 2f
    cmpb $32, %cl
    jae 1f
    shldl %cl, %eax, %edx
    shll %cl, %eax
    ret
1:  movl %eax, %edx
    xorl %eax, %eax
    andb $31, %cl
    shll %cl, %edx
    ret
2:  xorl %eax, %eax
    xorl %edx, %edx
    ret

    .globl ImageAllShr
    .type ImageAllShr, @function
ImageAllShr:
    cmpb $64, %cl
    jae 2f
    cmpb $32, %cl
    jae 1f
    shrdl %cl, %edx, %eax
    sarl %cl, %edx
    ret
1:  movl %edx, %eax
    sarl $31, %edx
    andb $31, %cl
    sarl %cl, %eax
    ret
2:  sarl $31, %edx
    movl %edx, %eax
    ret

    .globl ImageAullShr
    .type ImageAullShr, @function
ImageAullShr:
    cmpb $64, %cl
    jae 2f
    cmpb $32, %cl
    jae 1f
    shrdl %cl, %edx, %eax
    shrl %cl, %edx
    ret
1:  movl %edx, %eax
    xorl %edx, %edx
    andb $31, %cl
    shrl %cl, %eax
    ret
2:  xorl %eax, %eax
    xorl %edx, %edx
    ret
)");

#endif
