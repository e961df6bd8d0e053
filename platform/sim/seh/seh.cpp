// Placeholder until the dispatcher lands: no thread block, no handler.
#include "platform/sim/seh/seh.h"

namespace sim::seh {

bool Supported() { return false; }
void EnsureThreadBlock() {}
void AddImageRange(uintptr_t, uintptr_t, const char*) {}
void RemoveImageRange(uintptr_t, uintptr_t) {}
void* ExceptHandler3Address() { return nullptr; }

}  // namespace sim::seh
