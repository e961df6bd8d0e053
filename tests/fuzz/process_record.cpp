// The process record decoder over arbitrary poll bytes: the walk of a
// capture's back-to-back records, and each accepted record described.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "client/Event.h"
#include "client/ProcessStream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<quorvel::client::ProcessRecord> records;
    quorvel::client::StreamError error;
    quorvel::client::WalkProcessStream(std::span(data, size), &records, &error);
    for (const auto& record : records) (void)quorvel::client::DescribeProcessRecord(record);
    return 0;
}
