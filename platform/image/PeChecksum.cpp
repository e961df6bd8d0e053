#include "platform/image/PeImage.h"

namespace quorvel::image {

uint32_t PeChecksum(std::span<const uint8_t> file, size_t checksumOffset) {
    auto byteAt = [&](size_t i) -> uint32_t {
        if (i >= file.size() || (i >= checksumOffset && i < checksumOffset + 4)) return 0;
        return file[i];
    };
    uint64_t sum = 0;
    for (size_t i = 0; i < file.size(); i += 2) {
        sum += byteAt(i) | byteAt(i + 1) << 8;
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum + file.size());
}

}  // namespace quorvel::image
