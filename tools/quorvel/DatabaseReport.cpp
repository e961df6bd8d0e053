#include "tools/quorvel/DatabaseReport.h"

#include <iostream>

#include "tools/quorvel/ExitCodes.h"
#include "tools/quorvel/ReportFile.h"
#include "tools/report/ReportBuilder.h"
#include "tools/store/StoreReader.h"

namespace quorvel::tools {

namespace {

using Json = nlohmann::ordered_json;

std::string Text(const Json& summary, const char* key) {
    const auto it = summary.find(key);
    return it != summary.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Count(const Json& summary, const char* key, uint64_t* value) {
    const auto it = summary.find(key);
    if (it == summary.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return false;
    *value = it->get<uint64_t>();
    return true;
}

uint64_t CountOr0(const Json& summary, const char* key) {
    uint64_t value = 0;
    Count(summary, key, &value);
    return value;
}

}  // namespace

report::RunSummary SummaryOfDatabase(const std::string& path, const Json& summary) {
    report::RunSummary s;
    s.Source = "database " + path;
    if (summary.empty()) {
        s.Source += " (no summary: the capture was interrupted)";
    } else {
        const std::string command = Text(summary, "command"), input = Text(summary, "input");
        const std::string start = Text(summary, "start_time"), end = Text(summary, "end_time");
        s.Source += " of quorvel " + (command.empty() ? "?" : command);
        if (!input.empty()) s.Source += ", " + input;
        if (!start.empty()) s.Source += ", " + start + " to " + end + " (virtual local time)";
        // The exit code is the summary's last entry: a run killed before its
        // end left the first ones only.
        if (!summary.contains("exit_code")) {
            s.Source += " (interrupted: the capture ends before its summary)";
        }
    }
    report::SourceCounts& c = s.Counts;
    // A run's summary holds the player's ledger; a decode's, the capture's.
    c.HasLedger = Count(summary, "registry_expected", &c.RegistryExpected);
    if (c.HasLedger) {
        c.RegistryRefused = CountOr0(summary, "registry_refused");
        c.RegistryPurged = CountOr0(summary, "registry_purged");
        c.RegistryPlayersOwn = CountOr0(summary, "registry_players_own");
        c.ProcessExpected = CountOr0(summary, "process_expected");
    }
    c.HasDebugLines = Count(summary, "purge_warnings", &c.PurgeWarnings);
    if (!Count(summary, "polls", &c.Polls)) {
        c.Polls = CountOr0(summary, "polls_registry") + CountOr0(summary, "polls_process");
    }
    c.StreamErrors = CountOr0(summary, "errors");
    c.Stalls = CountOr0(summary, "registry_stalls");
    const Json notes = Json::parse(Text(summary, "notes"), nullptr, /*allow_exceptions=*/false);
    if (notes.is_array()) {
        for (const Json& note : notes) {
            if (!note.is_object()) continue;
            s.Notes.push_back({report::MarkKind::Note, Text(note, "time"), Text(note, "text")});
        }
    }
    return s;
}

int ReportFromDatabase(const std::string& path, const std::string& output) {
    std::string error;
    const auto reader = store::StoreReader::Open(path, &error);
    if (!reader) {
        std::cerr << "quorvel report: " << error << "\n";
        return kExitUsage;
    }
    ReportFile file;
    if (!file.Open(output, {{"database", path}}, &error)) {
        std::cerr << "quorvel report: " << error << "\n";
        return kExitUsage;
    }
    // The events are stored as the output completed them (offsets, the
    // process join): they go to the report as they are.
    report::ReportBuilder builder;
    const bool read =
        reader->ReadEvents([&builder](const client::Event& event) { builder.Add(event); }, &error);
    if (!read) std::cerr << "quorvel report: " << error << "\n";
    const report::ReportModel model = builder.Finish(SummaryOfDatabase(path, reader->Summary()));
    if (!file.Write(model, "report", std::cerr)) return kExitFailure;
    // What could be read is in the report; a damaged database still fails.
    return read ? kExitOk : kExitFailure;
}

}  // namespace quorvel::tools
