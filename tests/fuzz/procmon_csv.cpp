// The Process Monitor CSV reader over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/replay/Readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    quorvel::replay::LogContent log;
    std::string error;
    std::istringstream in{std::string(text)};
    if (!quorvel::replay::ReadProcmonCsv("fuzz.csv", in, 0, &log, &error) &&
        !error.starts_with("fuzz.csv")) {
        __builtin_trap();
    }
    return 0;
}
