#include "tools/quorvel/CaptureEvents.h"

#include <vector>

#include "client/EventPipeline.h"
#include "client/ProcessStream.h"
#include "client/RawCapture.h"
#include "client/RegistryStream.h"

namespace quorvel::tools {

CaptureStats ReadCaptureEvents(std::istream& in, const std::string& name,
                               const std::function<void(const client::Event&)>& onEvent,
                               const std::function<void(const std::string&)>& onError,
                               const std::function<bool()>& stop, const CapturePollHook& onPoll) {
    client::RawCaptureReader reader(in, name);
    CaptureStats stats;
    std::string error;
    auto report = [&](const std::string& message) {
        ++stats.Errors;
        onError(message);
    };
    while (!stop()) {
        client::CaptureFrame frame;
        const auto result = reader.Next(&frame, &error);
        if (result == client::RawCaptureReader::Result::End) break;
        if (result == client::RawCaptureReader::Result::Error) {
            report(error);
            continue;
        }
        ++stats.Frames;
        stats.Bytes += frame.Bytes.size();
        const uint64_t at = frame.Offset + client::kCaptureFrameHeaderSize;
        client::StreamError streamError;
        bool whole = true;
        if (frame.Kind == static_cast<uint32_t>(client::FrameKind::Registry)) {
            ++stats.RegistryFrames;
            std::vector<client::RegistryRecord> records;
            whole = client::WalkRegistryStream(frame.Bytes, &records, &streamError);
            if (onPoll) onPoll(frame.Time, client::NewestLocalTime(records), /*processPoll=*/false);
            for (const auto& r : records) onEvent(client::DescribeRegistryRecord(r));
        } else {
            ++stats.ProcessFrames;
            std::vector<client::ProcessRecord> records;
            whole = client::WalkProcessStream(frame.Bytes, &records, &streamError);
            if (onPoll) onPoll(frame.Time, client::NewestLocalTime(records), /*processPoll=*/true);
            for (const auto& r : records) onEvent(client::DescribeProcessRecord(r));
        }
        if (!whole) {
            report(name + ": offset " + std::to_string(at + streamError.Offset) + ": " +
                   streamError.Message + " (of the poll at offset " + std::to_string(frame.Offset) +
                   ")");
        }
    }
    return stats;
}

}  // namespace quorvel::tools
