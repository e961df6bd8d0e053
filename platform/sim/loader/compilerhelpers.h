// The 64-bit arithmetic helpers that compiled i386 kernel code calls and the
// kernel exports: division, remainder and product take both operands on the
// stack and clean it (16 bytes); the shifts take the value in EDX:EAX and the
// count in CL. All return the result in EDX:EAX.
#pragma once

#include "platform/basetypes.h"

#if defined(__i386__)

extern "C" {
LONGLONG NTAPI ImageAllDiv(LONGLONG dividend, LONGLONG divisor);
LONGLONG NTAPI ImageAllMul(LONGLONG multiplicand, LONGLONG multiplier);
LONGLONG NTAPI ImageAllRem(LONGLONG dividend, LONGLONG divisor);
ULONGLONG NTAPI ImageAullDiv(ULONGLONG dividend, ULONGLONG divisor);
ULONGLONG NTAPI ImageAullRem(ULONGLONG dividend, ULONGLONG divisor);
// Register convention: not callable from C++.
void ImageAllShl();
void ImageAllShr();
void ImageAullShr();
}

#endif
