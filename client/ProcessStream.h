// Reads the process monitor's fixed-size records out of a poll's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "client/Records.h"

namespace quorvel::client {

// Process polls deliver whole 2080-byte records; a capture may hold several
// back to back. A length that is not a multiple of the record size is an
// error at the offset of the incomplete record.
bool WalkProcessStream(std::span<const uint8_t> bytes, std::vector<ProcessRecord>* records,
                       StreamError* error);

// Decodes exactly one process record (bytes.size() must be the record size).
ProcessRecord DecodeProcessRecord(std::span<const uint8_t> bytes);

}  // namespace quorvel::client
