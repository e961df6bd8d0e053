// The layout of a Windows event log file (.evtx), checked before libevtx
// reads it: a 4096-byte file header, then whole 65536-byte chunks, each a
// 512-byte header and event records back to back up to its free space. A
// file cut short, a chunk whose counts or sizes disagree with its bytes, and
// a log without one record are refused here, so that libevtx never sizes
// anything by a number the file does not bear out.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace quorvel::replay {

inline constexpr size_t kEvtxFileHeaderSize = 4096;
inline constexpr size_t kEvtxChunkSize = 65536;
inline constexpr size_t kEvtxChunkHeaderSize = 512;
inline constexpr size_t kEvtxRecordMinimumSize = 28;  // header, size copy

struct EvtxLayout {
    uint64_t Chunks = 0;   // chunks that hold records
    uint64_t Records = 0;  // records in them
};

// Checks the whole file. On failure error says what is wrong and where
// ("chunk 2: record at offset 0x1200: ..."), without the path.
bool CheckEvtxLayout(std::string_view bytes, EvtxLayout* layout, std::string* error);
// The same, reading the file a chunk at a time: it is never held whole.
bool CheckEvtxLayout(std::istream& file, uint64_t size, EvtxLayout* layout, std::string* error);

// The CRC-32 (the one zlib computes) that the file and chunk headers carry.
uint32_t EvtxCrc32(std::string_view bytes, uint32_t crc = 0);

}  // namespace quorvel::replay
