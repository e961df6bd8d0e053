// quorvel decode FILE: the events of a --raw-out capture, with the same
// formats and filters as the live client.
#include <cerrno>
#include <fstream>
#include <iostream>
#include <memory>

#include "tools/quorvel/CaptureEvents.h"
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

int Decode(const DecodeOptions& options) {
    std::string error;
    std::ifstream in;
    if (!OpenInputFile(options.File, &in, &error)) {
        std::cerr << "quorvel decode: " << error << "\n";
        return kExitUsage;
    }
    EventOutput output;
    if (!output.Open(options.Output, std::cout, /*bufferedTable=*/true, &error)) {
        std::cerr << "quorvel decode: " << error << "\n";
        return kExitUsage;
    }

    const CaptureStats stats = ReadCaptureEvents(
        in, options.File, [&](const client::Event& event) { output.Write(event); },
        [](const std::string& message) {
            std::cout.flush();
            std::cerr << message << "\n";
        },
        [&] { return output.WriteFailed(); });
    output.Finish();
    std::cout.flush();
    if (output.WriteFailed()) {
        std::cerr << "quorvel decode: writing the events failed: " << output.WriteError() << "\n";
    }
    std::cerr << "summary: " << stats.Frames << " polls (" << stats.RegistryFrames << " registry, "
              << stats.ProcessFrames << " process), " << stats.Bytes << " bytes, " << stats.Errors
              << (stats.Errors == 1 ? " error\n" : " errors\n");
    PrintEventSummary(std::cerr, output);
    return stats.Errors || output.WriteFailed() ? kExitFailure : kExitOk;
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
