// The registry stream walker over arbitrary poll bytes, and each record it
// accepts described as the client shows it (names, value data).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "client/Event.h"
#include "client/RegistryStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<quorvel::client::RegistryRecord> records;
    quorvel::client::StreamError error;
    quorvel::client::WalkRegistryStream(std::span(data, size), &records, &error);
    for (const auto& record : records) {
        if (record.Offset >= size) __builtin_trap();  // a record outside the bytes
        (void)quorvel::client::DescribeRegistryRecord(record);
    }
    return 0;
}
