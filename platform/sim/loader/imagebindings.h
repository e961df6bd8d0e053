// The routines a kernel image may import, by module and name, each with the
// decorated name of the import definitions (Name@N, @Name@N, plain).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sim::detail {

struct ImageBinding {
    const char* Module;  // "ntoskrnl.exe", "hal.dll"
    const char* Name;    // the exported, undecorated name
    const char* Decorated;
    const void* Address;
};

// Every binding of this build; empty where images cannot run.
const std::vector<ImageBinding>& ImageBindings();

// The routine bound to an import, or null when the kernel provides none
// (module names compare without case, as the kernel's loader compares them).
const void* ResolveImageImport(std::string_view module, std::string_view name);

}  // namespace sim::detail
