#include "tools/replay/EvtxLayout.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <istream>

namespace quorvel::replay {

namespace {

uint16_t Le16(std::string_view bytes, size_t offset) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) |
                                 static_cast<uint8_t>(bytes[offset + 1]) << 8);
}

uint32_t Le32(std::string_view bytes, size_t offset) {
    return Le16(bytes, offset) | static_cast<uint32_t>(Le16(bytes, offset + 2)) << 16;
}

uint64_t Le64(std::string_view bytes, size_t offset) {
    return Le32(bytes, offset) | static_cast<uint64_t>(Le32(bytes, offset + 4)) << 32;
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

constexpr std::string_view kFileSignature("ElfFile\0", 8);
constexpr std::string_view kChunkSignature("ElfChnk\0", 8);
constexpr std::string_view kRecordSignature("\x2a\x2a\0\0", 4);

bool CheckFileHeader(std::string_view bytes, uint16_t* chunkCount, std::string* error) {
    if (bytes.empty()) {
        *error = "an empty file, not an event log";
        return false;
    }
    if (bytes.size() < kEvtxFileHeaderSize || !bytes.starts_with(kFileSignature)) {
        *error = bytes.starts_with(kFileSignature)
                     ? "the file header is cut short (" + std::to_string(bytes.size()) +
                           " of 4096 bytes)"
                     : "no event log file header (the file does not start with \"ElfFile\")";
        return false;
    }
    const std::string_view header = bytes.substr(0, 128);
    if (Le32(header, 32) != 128 || Le16(header, 40) != kEvtxFileHeaderSize ||
        Le16(header, 38) != 3) {
        *error = "the file header is not one of version 3 (header size " +
                 std::to_string(Le32(header, 32)) + ", block size " +
                 std::to_string(Le16(header, 40)) + ", version " +
                 std::to_string(Le16(header, 38)) + "." + std::to_string(Le16(header, 36)) + ")";
        return false;
    }
    if (EvtxCrc32(header.substr(0, 120)) != Le32(header, 124)) {
        *error = "the file header's checksum does not match it";
        return false;
    }
    *chunkCount = Le16(header, 42);
    return true;
}

// One chunk: its header's checksum, its record numbers, and every record up
// to the free space, each with its size repeated at its end.
bool CheckChunk(std::string_view chunk, uint64_t* records, std::string* error) {
    const uint32_t headerSize = Le32(chunk, 40);
    const uint32_t lastRecordOffset = Le32(chunk, 44);
    const uint32_t freeSpace = Le32(chunk, 48);
    if (headerSize != 128) {
        *error = "a chunk header of " + std::to_string(headerSize) + " bytes, not 128";
        return false;
    }
    if (freeSpace < kEvtxChunkHeaderSize || freeSpace > kEvtxChunkSize) {
        *error = "free space at offset " + Hex(freeSpace) + ", outside the chunk's records";
        return false;
    }
    const uint32_t headerCrc = EvtxCrc32(chunk.substr(128, 384), EvtxCrc32(chunk.substr(0, 120)));
    if (headerCrc != Le32(chunk, 124)) {
        *error = "the chunk header's checksum does not match it";
        return false;
    }
    const std::string_view data =
        chunk.substr(kEvtxChunkHeaderSize, freeSpace - kEvtxChunkHeaderSize);
    if (EvtxCrc32(data) != Le32(chunk, 52)) {
        *error = "the checksum of the chunk's records does not match them";
        return false;
    }

    uint64_t count = 0;
    uint32_t last = 0;
    for (uint32_t offset = kEvtxChunkHeaderSize; offset < freeSpace;) {
        const std::string where = "record at offset " + Hex(offset) + ": ";
        if (freeSpace - offset < kEvtxRecordMinimumSize) {
            *error = where + "cut short by the free space";
            return false;
        }
        if (chunk.substr(offset, 4) != kRecordSignature) {
            *error = where + "no record signature";
            return false;
        }
        const uint32_t size = Le32(chunk, offset + 4);
        if (size < kEvtxRecordMinimumSize || size > freeSpace - offset) {
            *error = where + "a size of " + std::to_string(size) + " bytes, past the records";
            return false;
        }
        if (Le32(chunk, offset + size - 4) != size) {
            *error = where + "its size is not repeated at its end";
            return false;
        }
        last = offset;
        offset += size;
        ++count;
    }
    if (count == 0) {
        *error = "a chunk without records";
        return false;
    }
    if (last != lastRecordOffset) {
        *error = "the header puts the last record at offset " + Hex(lastRecordOffset) +
                 ", the records end with one at " + Hex(last);
        return false;
    }
    const uint64_t firstNumber = Le64(chunk, 8);
    const uint64_t lastNumber = Le64(chunk, 16);
    const uint64_t firstId = Le64(chunk, 24);
    const uint64_t lastId = Le64(chunk, 32);
    if (lastNumber < firstNumber || lastNumber - firstNumber + 1 != count || lastId < firstId ||
        lastId - firstId + 1 != count) {
        *error = "the header counts records " + std::to_string(firstNumber) + " to " +
                 std::to_string(lastNumber) + " (identifiers " + std::to_string(firstId) + " to " +
                 std::to_string(lastId) + "), the chunk holds " + std::to_string(count);
        return false;
    }
    *records = count;
    return true;
}

}  // namespace

uint32_t EvtxCrc32(std::string_view bytes, uint32_t crc) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit)
                value = value & 1 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
            entries[i] = value;
        }
        return entries;
    }();
    crc = ~crc;
    for (const char byte : bytes)
        crc = table[(crc ^ static_cast<uint8_t>(byte)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

// The check over any source of the file's bytes: its first 4096 bytes (or
// fewer, for a shorter file), its size, and each chunk by its index.
bool CheckLayout(std::string_view head, uint64_t size,
                 const std::function<bool(size_t index, std::string_view* chunk)>& chunkAt,
                 EvtxLayout* layout, std::string* error) {
    uint16_t chunkCount = 0;
    if (!CheckFileHeader(head, &chunkCount, error)) return false;
    const uint64_t body = size - kEvtxFileHeaderSize;
    if (body % kEvtxChunkSize != 0) {
        *error = "the file ends inside chunk " + std::to_string(body / kEvtxChunkSize + 1) + " (" +
                 std::to_string(body % kEvtxChunkSize) + " of 65536 bytes): cut short";
        return false;
    }
    const uint64_t inFile = body / kEvtxChunkSize;
    if (chunkCount > inFile) {
        *error = "the file header counts " + std::to_string(chunkCount) +
                 " chunks, the file holds " + std::to_string(inFile) + ": cut short";
        return false;
    }
    EvtxLayout result;
    // Chunks past the header's count are space the log had not used yet.
    for (size_t index = 0; index < chunkCount; ++index) {
        const std::string where = "chunk " + std::to_string(index + 1) + ": ";
        std::string_view chunk;
        if (!chunkAt(index, &chunk)) {
            *error = where + "cannot be read";
            return false;
        }
        if (!chunk.starts_with(kChunkSignature)) {
            *error = where + "no chunk signature";
            return false;
        }
        uint64_t records = 0;
        std::string what;
        if (!CheckChunk(chunk, &records, &what)) {
            *error = where + what;
            return false;
        }
        ++result.Chunks;
        result.Records += records;
    }
    if (result.Records == 0) {
        *error = "no event records: an empty log";
        return false;
    }
    *layout = result;
    return true;
}

}  // namespace

bool CheckEvtxLayout(std::string_view bytes, EvtxLayout* layout, std::string* error) {
    return CheckLayout(
        bytes.substr(0, kEvtxFileHeaderSize), bytes.size(),
        [&](size_t index, std::string_view* chunk) {
            *chunk = bytes.substr(kEvtxFileHeaderSize + index * kEvtxChunkSize, kEvtxChunkSize);
            return true;
        },
        layout, error);
}

bool CheckEvtxLayout(std::istream& file, uint64_t size, EvtxLayout* layout, std::string* error) {
    std::string head(static_cast<size_t>(std::min<uint64_t>(size, kEvtxFileHeaderSize)), '\0');
    file.seekg(0);
    if (!file.read(head.data(), static_cast<std::streamsize>(head.size()))) {
        *error = "the file header cannot be read";
        return false;
    }
    std::string chunk(kEvtxChunkSize, '\0');
    return CheckLayout(
        head, size,
        [&](size_t index, std::string_view* view) {
            file.seekg(static_cast<std::streamoff>(kEvtxFileHeaderSize + index * kEvtxChunkSize));
            if (!file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) return false;
            *view = chunk;
            return true;
        },
        layout, error);
}

}  // namespace quorvel::replay
