// Structured exception handling for code loaded from kernel images (the
// 32-bit build only): a thread information block reachable through %fs for
// every thread that runs image code, the dispatcher that walks the fs:[0]
// chain for raised exceptions and for faults, and the frame handler that the
// images import as _except_handler3. The compiled-in drivers keep the guard
// of platform/guard.h; these routines serve the image loader.
#pragma once

#include <cstdint>

namespace sim::seh {

// Whether this build can run image code at all (an i386 Linux build).
bool Supported();

// Gives the calling thread a thread information block at %fs, its exception
// list (fs:[0]) empty, if it has none yet. Cheap once it has one. The kernel
// calls it wherever it enters driver code.
void EnsureThreadBlock();

// The code of a mapped image, so that the dispatcher knows a fault there, and
// so that reports can name the image. Removed before the image is unmapped.
void AddImageRange(uintptr_t begin, uintptr_t end, const char* imageName);
void RemoveImageRange(uintptr_t begin, uintptr_t end);

// The address bound to the images' import _except_handler3 (cdecl, as the
// compiler's frames expect).
void* ExceptHandler3Address();

}  // namespace sim::seh
