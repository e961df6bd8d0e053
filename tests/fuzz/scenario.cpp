// The scenario reader over arbitrary text.
#include "tools/workload/Scenario.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quorvel::workload::Workload workload;
    std::string error;
    if (!quorvel::workload::ParseScenario(text, "fuzz.scenario", &workload, &error) &&
        error.empty()) {
        __builtin_trap();  // a refusal that says nothing
    }
    return 0;
}
