// The output options every subcommand shares (--format, --utc, --sort and
// the filters) and what they build: the filter, the times with their offset,
// the paths people type, the writer, and the count of events per operation
// for the summary.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "client/EventFilter.h"
#include "client/EventWriter.h"
#include "client/PollLoop.h"
#include "client/ProcessJoin.h"
#include "client/ProcessTree.h"
#include "client/SortWindow.h"
#include "client/TimeZoneOffset.h"

namespace quorvel::tools {

struct OutputOptions {
    std::string Format;         // empty: table on a terminal, jsonl otherwise
    bool CsvUnguarded = false;  // no quote before formula-like CSV text
    std::vector<uint32_t> Pids;
    std::vector<std::string> Operations;
    std::vector<std::string> PathPrefixes;
    bool Tree = false;  // the process tree at the end instead of the events
    bool Utc = false;
    std::string Sort;  // empty: as received; "time"
    std::vector<uint32_t> ExcludePids;
    std::vector<std::string> ExcludeOperations;
    std::vector<std::string> ExcludePathPrefixes;
    std::vector<std::string> PathContains;
    std::vector<std::string> ExcludePathContains;
    std::vector<std::string> PathRegexes;
    std::vector<std::string> ExcludePathRegexes;
    std::vector<std::string> Images;
    std::vector<std::string> ExcludeImages;
    std::string Since;
    std::string Until;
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
    // False with *error for an unknown format or operation, a regular
    // expression that does not compile or a time that is none (a usage
    // error). names: the drive letters and the user typed paths mean.
    bool Open(const OutputOptions& options, std::ostream& out, bool bufferedTable,
              const client::MachineNames& names, std::string* error);
    // The same with the user-mode kernel's volumes and no user known.
    bool Open(const OutputOptions& options, std::ostream& out, bool bufferedTable,
              std::string* error) {
        return Open(options, out, bufferedTable, client::MachineNames::Standard(), error);
    }
    // Filters that can never match (HKCU\ with the user unknown, a drive
    // with no volume), for the command to warn about.
    const std::vector<std::string>& Warnings() const { return warnings_; }

    // The processes running when the capture starts, for the process join.
    void SetRunningProcesses(const std::vector<client::ListedProcess>& processes);

    // The local offset of every record (a run's bias).
    void SetFixedOffset(int offsetMinutes) { zone_.SetFixed(offsetMinutes); }
    // A poll at this UTC time, with the offset then in force where known:
    // the records that follow carry it, and the sort window moves on
    // (onlyRaise: see client::OffsetTracker::OnPoll).
    void OnPoll(int64_t pollUtcTicks, std::optional<int> offsetMinutes, bool onlyRaise = false);
    // A poll of a capture: its offset is what lies between the newest local
    // time among its records and the poll's UTC time. Process records wait
    // for the client however long it is away: such a poll may only raise it.
    void OnCapturePoll(int64_t pollUtcTicks, std::optional<int64_t> newestLocalTicks,
                       bool processPoll);
    // The clock (UTC) has reached this without a poll that brought bytes:
    // the sort window moves on.
    void AdvanceTo(int64_t utcTicks);

    // Every event, joined and with its offset, before the filters: for a
    // report that draws the whole capture whatever is shown.
    void SetTap(std::function<void(const client::Event&)> tap) { tap_ = std::move(tap); }

    // Joins the event to its process, counts it, and writes it when the
    // filter lets it through.
    void Write(const client::Event& event);
    // A local time of the source that is no event's (a run's note) as the
    // events show theirs: with the offset, or in UTC.
    std::string TimeOf(const std::string& localTime) const;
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
    const std::map<std::string, uint64_t>& PerFlag() const { return perFlag_; }
    uint64_t ImageUnknown() const { return imageUnknown_; }
    const client::ProcessJoin& Join() const { return join_; }
    bool Sorted() const { return sort_ != nullptr; }
    uint64_t OutOfOrder() const { return sort_ ? sort_->OutOfOrder() : 0; }

private:
    bool OpenFilter(const OutputOptions& options, std::string* error);
    // The time with its offset (or in UTC) and the path people type.
    void Complete(client::Event& event) const;
    void Emit(client::Event event);
    void WriteNow(const client::Event& event);
    // The tree's table in the events' forms: times with their offset, C:\.
    client::TreeTableForms TreeForms() const;
    void CheckStream();

    std::ostream* out_ = nullptr;
    bool writeFailed_ = false;
    int writeErrno_ = 0;
    client::MachineNames names_;
    client::EventFilter filter_;
    std::vector<std::string> warnings_;
    client::OffsetTracker zone_;
    bool utc_ = false;
    std::unique_ptr<client::SortWindow> sort_;
    std::unique_ptr<client::EventWriter> writer_;
    client::EventWriter* also_ = nullptr;
    std::function<void(const client::Event&)> tap_;
    std::map<std::string, uint64_t> perOperation_;
    client::ProcessJoin join_;
    std::map<std::string, uint64_t> perFlag_;
    uint64_t imageUnknown_ = 0;
    bool tree_ = false;
    client::OutputFormat format_ = client::OutputFormat::Table;
    uint64_t received_ = 0;
    uint64_t shown_ = 0;
};

// The reason of the last failed write, as errno tells it right after the
// failure.
std::string StreamErrorText(int error);

// "64K", "1M", "1048576": bytes, or nothing for text that is not a size.
bool ParseByteSize(const std::string& text, uint32_t* bytes);

// "quorvel run: warning: ..." for each of the output's warnings.
void PrintWarnings(std::ostream& err, const std::string& command, const EventOutput& output);

// The newest plausible local time among records (for the offset of a poll).
template <typename Records>
std::optional<int64_t> NewestLocalTime(const Records& records) {
    std::optional<int64_t> newest;
    for (const auto& r : records) {
        const auto t = client::TicksOf(r.Time);
        if (t && (!newest || *t > *newest)) newest = t;
    }
    return newest;
}

// The lines of the summary that every subcommand prints about events.
void PrintEventSummary(std::ostream& err, const EventOutput& output);
// The summary's line on the processes the join knows.
void PrintProcessSummary(std::ostream& err, const EventOutput& output);

// The summary's line on the polls, and the registry buffer's growth and
// stalls where there were any.
void PrintPollSummary(std::ostream& err, const client::PollStats& polls);

}  // namespace quorvel::tools
