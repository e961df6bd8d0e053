// The EVTX reader (the layout check, then libevtx and the event XML) over
// arbitrary files. The checksums of the file header and of each chunk are
// made right first, so that a mutation reaches what lies behind them; the
// checks of the checksums themselves are the unit tests'.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tools/replay/EvtxLayout.h"
#include "tools/replay/Readers.h"

using namespace quorvel::replay;

namespace {

void Put32(std::string* bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes->data() + offset, &value, sizeof value);
}

void Reseal(std::string* bytes) {
    if (bytes->size() < kEvtxFileHeaderSize) return;
    Put32(bytes, 124, EvtxCrc32(std::string_view(*bytes).substr(0, 120)));
    for (size_t at = kEvtxFileHeaderSize; bytes->size() - at >= kEvtxChunkSize;
         at += kEvtxChunkSize) {
        const std::string_view chunk = std::string_view(*bytes).substr(at, kEvtxChunkSize);
        uint32_t freeSpace = 0;
        std::memcpy(&freeSpace, chunk.data() + 48, sizeof freeSpace);
        if (freeSpace >= kEvtxChunkHeaderSize && freeSpace <= kEvtxChunkSize) {
            Put32(bytes, at + 52,
                  EvtxCrc32(chunk.substr(kEvtxChunkHeaderSize, freeSpace - kEvtxChunkHeaderSize)));
        }
        Put32(bytes, at + 124, EvtxCrc32(chunk.substr(128, 384), EvtxCrc32(chunk.substr(0, 120))));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    Reseal(&bytes);
    // libevtx opens a path: the bytes go to an anonymous file of their own.
    static const int fd = memfd_create("fuzz.evtx", 0);
    if (fd < 0) __builtin_trap();
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        __builtin_trap();
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    LogContent log;
    std::string error;
    if (!ReadSysmonEvtx(path, {}, &log, &error) && !error.starts_with(path)) __builtin_trap();
    return 0;
}
