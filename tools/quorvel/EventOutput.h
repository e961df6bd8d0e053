// The output options every subcommand shares (--format, --pid, --op,
// --path-prefix) and what they build: the filter, the writer, and the count
// of events per operation for the summary.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "client/EventFilter.h"
#include "client/EventWriter.h"
#include "client/PollLoop.h"

namespace quorvel::tools {

struct OutputOptions {
    std::string Format;  // empty: table on a terminal, jsonl otherwise
    std::vector<uint32_t> Pids;
    std::vector<std::string> Operations;
    std::vector<std::string> PathPrefixes;
    // The machine the events come from, for --format ecs (host.name);
    // empty where they come from none (run, decode).
    std::string HostName;
};

void AddOutputOptions(CLI::App* command, OutputOptions* options);

// Refuses an empty option value (--tz "" or --pid ,), which would otherwise
// read as "not given" or as a filter that lets nothing through.
const CLI::Validator& NonEmptyValue();

class EventOutput {
public:
    // False with *error for an unknown format or operation (a usage error).
    bool Open(const OutputOptions& options, std::ostream& out, bool bufferedTable,
              std::string* error);
    // Counts the event, and writes it when the filter lets it through.
    void Write(const client::Event& event);
    // Debug lines pass every filter and are not counted as events.
    void WriteDebug(const std::string& time, const std::string& line);
    void Finish();
    // Events that pass the filter, and debug lines, go to this writer too
    // (the --db store), which reports its own failures.
    void AlsoWriteTo(client::EventWriter* writer) { also_ = writer; }

    // Once a write fails nothing more is written: the events behind it are
    // lost, and the command must end in failure. The text is the reason
    // ("No space left on device").
    bool WriteFailed() const { return writeFailed_; }
    std::string WriteError() const;

    uint64_t Received() const { return received_; }
    uint64_t Shown() const { return shown_; }
    const std::map<std::string, uint64_t>& PerOperation() const { return perOperation_; }

private:
    void CheckStream();

    std::ostream* out_ = nullptr;
    bool writeFailed_ = false;
    int writeErrno_ = 0;
    client::EventFilter filter_;
    std::unique_ptr<client::EventWriter> writer_;
    client::EventWriter* also_ = nullptr;
    std::map<std::string, uint64_t> perOperation_;
    uint64_t received_ = 0;
    uint64_t shown_ = 0;
};

// The reason of the last failed write, as errno tells it right after the
// failure.
std::string StreamErrorText(int error);

// "64K", "1M", "1048576": bytes, or nothing for text that is not a size.
bool ParseByteSize(const std::string& text, uint32_t* bytes);

// The lines of the summary that every subcommand prints about events.
void PrintEventSummary(std::ostream& err, const EventOutput& output);

// The summary's line on the polls, and the registry buffer's growth and
// stalls where there were any.
void PrintPollSummary(std::ostream& err, const client::PollStats& polls);

}  // namespace quorvel::tools
