// quorvel decode FILE: the events of a --raw-out capture, with the same
// formats and filters as the live client.
#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>
#include <vector>

#include "client/ProcessStream.h"
#include "client/RawCapture.h"
#include "client/RegistryStream.h"
#include "tools/quorvel/Commands.h"
#include "tools/quorvel/EventOutput.h"
#include "tools/quorvel/ExitCodes.h"
#include "tools/quorvel/InputFile.h"

namespace quorvel::tools {

namespace {

struct DecodeOptions {
    std::string File;
    OutputOptions Output;
};

// The capture keeps each poll's UTC time, the records their local time: the
// offset of the frame is what lies between its newest record and the poll.
// The registry monitor keeps no record longer than 15 seconds without a
// poll, so a registry poll's newest record is recent; process records wait
// for the client however long it is away, and may only raise the offset.
template <typename Records>
void OnFrame(EventOutput& output, int64_t pollUtc, const Records& records, bool mayBeOld) {
    const auto newest = NewestLocalTime(records);
    output.OnPoll(pollUtc, newest ? client::OffsetFromPoll(*newest, pollUtc) : std::nullopt,
                  mayBeOld);
}

int Decode(const DecodeOptions& options) {
    std::string error;
    if (!CheckInputFile(options.File, &error)) {
        std::cerr << "quorvel decode: " << error << "\n";
        return kExitUsage;
    }
    std::ifstream in(options.File, std::ios::binary);
    if (!in) {
        std::cerr << "quorvel decode: cannot read " << options.File << ": "
                  << StreamErrorText(errno) << "\n";
        return kExitUsage;
    }
    EventOutput output;
    // The capture does not say whose machine it is: its volumes are read as
    // the user-mode kernel's, and the user is unknown.
    if (!output.Open(options.Output, std::cout, /*bufferedTable=*/true,
                     client::MachineNames::Standard(), &error)) {
        std::cerr << "quorvel decode: " << error << "\n";
        return kExitUsage;
    }
    PrintWarnings(std::cerr, "decode", output);

    client::RawCaptureReader reader(in, options.File);
    uint64_t frames = 0, registryFrames = 0, processFrames = 0, bytes = 0, errors = 0;
    auto report = [&](const std::string& message) {
        ++errors;
        std::cout.flush();
        std::cerr << message << "\n";
    };
    while (!output.WriteFailed()) {
        client::CaptureFrame frame;
        const auto result = reader.Next(&frame, &error);
        if (result == client::RawCaptureReader::Result::End) break;
        if (result == client::RawCaptureReader::Result::Error) {
            report(error);
            continue;
        }
        ++frames;
        bytes += frame.Bytes.size();
        const uint64_t at = frame.Offset + client::kCaptureFrameHeaderSize;
        client::StreamError streamError;
        bool whole = true;
        if (frame.Kind == static_cast<uint32_t>(client::FrameKind::Registry)) {
            ++registryFrames;
            std::vector<client::RegistryRecord> records;
            whole = client::WalkRegistryStream(frame.Bytes, &records, &streamError);
            OnFrame(output, frame.Time, records, /*mayBeOld=*/false);
            for (const auto& r : records) output.Write(client::DescribeRegistryRecord(r));
        } else {
            ++processFrames;
            std::vector<client::ProcessRecord> records;
            whole = client::WalkProcessStream(frame.Bytes, &records, &streamError);
            OnFrame(output, frame.Time, records, /*mayBeOld=*/true);
            for (const auto& r : records) output.Write(client::DescribeProcessRecord(r));
        }
        if (!whole) {
            report(options.File + ": offset " + std::to_string(at + streamError.Offset) + ": " +
                   streamError.Message + " (of the poll at offset " + std::to_string(frame.Offset) +
                   ")");
        }
    }
    output.Finish();
    std::cout.flush();
    if (output.WriteFailed()) {
        std::cerr << "quorvel decode: writing the events failed: " << output.WriteError() << "\n";
    }
    std::cerr << "summary: " << frames << " polls (" << registryFrames << " registry, "
              << processFrames << " process), " << bytes << " bytes, " << errors
              << (errors == 1 ? " error\n" : " errors\n");
    PrintEventSummary(std::cerr, output);
    return errors || output.WriteFailed() ? kExitFailure : kExitOk;
}

}  // namespace

void AddDecodeCommand(CLI::App& app, Action* action) {
    auto options = std::make_shared<DecodeOptions>();
    CLI::App* cmd = app.add_subcommand("decode", "decode a capture written by --raw-out");
    cmd->add_option("FILE", options->File, "the capture")->required();
    AddOutputOptions(cmd, &options->Output);
    cmd->callback([options, action] { *action = [options] { return Decode(*options); }; });
}

}  // namespace quorvel::tools
