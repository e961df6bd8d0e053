// The raw capture reader over arbitrary files: every frame up to the end,
// each frame's bytes walked as the stream its kind names.
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "client/ProcessStream.h"
#include "client/RawCapture.h"
#include "client/RegistryStream.h"

using namespace quorvel::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    RawCaptureReader reader(in, "fuzz.raw");
    CaptureFrame frame;
    std::string error;
    // Every call consumes a header at least: more calls than bytes is a hang.
    for (size_t calls = 0;; ++calls) {
        if (calls > size + 2) __builtin_trap();
        const RawCaptureReader::Result result = reader.Next(&frame, &error);
        if (result == RawCaptureReader::Result::End) break;
        if (result == RawCaptureReader::Result::Error) continue;
        StreamError streamError;
        if (frame.Kind == static_cast<uint32_t>(FrameKind::Registry)) {
            std::vector<RegistryRecord> records;
            WalkRegistryStream(frame.Bytes, &records, &streamError);
        } else if (frame.Kind == static_cast<uint32_t>(FrameKind::Process)) {
            std::vector<ProcessRecord> records;
            WalkProcessStream(frame.Bytes, &records, &streamError);
        }
    }
    return 0;
}
