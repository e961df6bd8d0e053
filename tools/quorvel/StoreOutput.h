// --db FILE on run and decode: the capture written into an SQLite database
// beside the chosen output (tools/store), with the command's summary.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/EventPipeline.h"
#include "client/PollLoop.h"
#include "tools/report/ReportModel.h"
#include "tools/store/EventStore.h"

namespace quorvel::tools {

void AddDbOption(CLI::App* command, std::string* path);

class StoreOutput {
public:
    // Nothing to do for an empty path. False with *error when the database
    // cannot be created (a usage error: the file exists, the folder does
    // not); otherwise output's events go to it too.
    bool Open(const std::string& path, std::string_view command, client::EventPipeline& output,
              std::string* error);
    bool Active() const { return store_ != nullptr; }

    void Summary(std::string_view key, int64_t value);
    void Summary(std::string_view key, std::string_view value);
    // The counts every command prints: events received and shown, and per
    // operation (events.<operation>).
    void EventSummary(const client::EventPipeline& output);
    void PollSummary(const client::PollStats& polls);
    // The run's notes (the gate's refusals, the purges, the client's
    // silences), for the report of the database: `notes`, a JSON array of
    // {"time", "text"}.
    void Notes(const std::vector<report::Mark>& notes);

    // Commits and closes. False, with the reason on stderr, when a write
    // failed: the command then ends in failure.
    bool Close();

private:
    std::unique_ptr<store::EventStore> store_;
    std::string path_;
    std::string command_;
};

}  // namespace quorvel::tools
