// The Sysmon JSON lines reader over arbitrary text: it answers, with an
// error naming the file, and never throws.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "tools/replay/Readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream text(std::string(reinterpret_cast<const char*>(data), size));
    quorvel::replay::LogContent log;
    std::string error;
    if (!quorvel::replay::ReadSysmonJson("fuzz.json", text, &log, &error) &&
        !error.starts_with("fuzz.json")) {
        __builtin_trap();
    }
    return 0;
}
