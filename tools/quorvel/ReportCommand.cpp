// quorvel report CAPTURE -o FILE: the HTML report of a --raw-out capture.
// (A run writes its own with run --report FILE.)
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "tools/quorvel/CaptureEvents.h"
#include "tools/quorvel/Commands.h"
#include "tools/quorvel/EventOutput.h"
#include "tools/quorvel/ExitCodes.h"
#include "tools/quorvel/InputFile.h"
#include "tools/quorvel/ReportFile.h"
#include "tools/report/ReportBuilder.h"

namespace quorvel::tools {

namespace {

struct ReportOptions {
    std::string Capture;
    std::string Output;
};

int Report(const ReportOptions& options) {
    std::string error;
    std::ifstream in;
    if (!OpenInputFile(options.Capture, &in, &error)) {
        std::cerr << "quorvel report: " << error << "\n";
        return kExitUsage;
    }
    ReportFile file;
    if (!file.Open(options.Output, {{"capture", options.Capture}}, &error)) {
        std::cerr << "quorvel report: " << error << "\n";
        return kExitUsage;
    }

    // The events go through the output as decode's do (the process join,
    // the offsets), to the report only.
    report::ReportBuilder builder;
    std::ostringstream discard;
    EventOutput output;
    OutputOptions quiet;
    quiet.Format = "jsonl";
    quiet.Tree = true;  // nothing per event reaches the discarded stream
    if (!output.Open(quiet, discard, /*bufferedTable=*/false, client::MachineNames::Standard(),
                     &error)) {
        std::cerr << "quorvel report: " << error << "\n";
        return kExitFailure;
    }
    output.SetTap([&builder](const client::Event& event) { builder.Add(event); });
    const CaptureStats stats = ReadCaptureEvents(
        in, options.Capture, [&](const client::Event& event) { output.Write(event); },
        [](const std::string& message) { std::cerr << message << "\n"; }, [] { return false; },
        [&](int64_t pollUtc, std::optional<int64_t> newestLocal, bool processPoll) {
            output.OnCapturePoll(pollUtc, newestLocal, processPoll);
        });
    report::RunSummary summary;
    summary.Source = "capture " + options.Capture;
    summary.Counts.Polls = stats.Frames;
    summary.Counts.StreamErrors = stats.Errors;
    const report::ReportModel model = builder.Finish(summary);
    if (!file.Write(model, "report", std::cerr)) return kExitFailure;
    // What could be read is in the report; a damaged capture still fails.
    return stats.Errors ? kExitFailure : kExitOk;
}

}  // namespace

void AddReportCommand(CLI::App& app, Action* action) {
    auto options = std::make_shared<ReportOptions>();
    CLI::App* cmd = app.add_subcommand(
        "report",
        "write one self-contained HTML file about a capture written by --raw-out: events per "
        "second, the process tree, the most written keys and values, what was lost (a run "
        "writes its own with run --report FILE)");
    cmd->add_option("CAPTURE", options->Capture, "the capture")->required();
    cmd->add_option("-o,--output", options->Output, "the HTML file to write")
        ->required()
        ->check(NonEmptyValue());
    cmd->callback([options, action] { *action = [options] { return Report(*options); }; });
}

}  // namespace quorvel::tools
