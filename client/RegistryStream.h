// Walks the bytes of one registry poll: whole records back to back, each
// 36 + NameSize + DataSize bytes long and starting at any byte offset.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/Records.h"

namespace quorvel::client {

// Appends every record of the stream to records. A malformed record (less
// than a fixed part left, NameSize odd, below 2 or above the largest name,
// a name without its NUL unit, a record that runs past the delivered bytes)
// ends the walk: the records before it are kept, error says what and where,
// and the result is false. Nothing past the end of bytes is ever read.
bool WalkRegistryStream(std::span<const uint8_t> bytes, std::vector<RegistryRecord>* records,
                        StreamError* error);

}  // namespace quorvel::client
