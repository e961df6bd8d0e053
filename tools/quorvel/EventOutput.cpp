#include "tools/quorvel/EventOutput.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iomanip>
#include <tuple>

#include "base/Utf.h"
#include "client/DisplayPath.h"
#include "client/Names.h"
#include "client/ProcessTree.h"
#include "client/RecordFlags.h"
#include "client/TimeFormat.h"
#include "client/TimeZoneOffset.h"
#include "tools/quorvel/Terminal.h"

namespace quorvel::tools {

const CLI::Validator& NonEmptyValue() {
    static const CLI::Validator check(
        [](std::string& value) { return value.empty() ? std::string("an empty value") : ""; }, "",
        "NonEmpty");
    return check;
}

void AddOutputOptions(CLI::App* command, OutputOptions* options) {
    command
        ->add_option("--format", options->Format,
                     "table, jsonl, csv or ecs (JSON lines in the Elastic Common Schema; default: "
                     "table on a terminal, jsonl otherwise)")
        ->check(CLI::IsMember({"table", "jsonl", "csv", "ecs"}, CLI::ignore_case));
    command->add_flag("--csv-unguarded", options->CsvUnguarded,
                      "write CSV cells as they are: no single quote before a text that begins "
                      "with =, +, -, @, tab or CR (which spreadsheets would take for a formula)");
    command->add_flag("--utc", options->Utc,
                      "write times in UTC (...Z) instead of local time with its offset");
    command
        ->add_option("--sort", options->Sort,
                     "time: write events in time order (held for up to 5 seconds; one that "
                     "arrives later than that is written on arrival and counted)")
        ->check(CLI::IsMember({"time"}));
    // Every filter takes a non-empty value and may be given again; numbers
    // and operations may also come comma-separated.
    const auto filter = [command](const char* name, auto* values, const char* help,
                                  bool commas = false) {
        CLI::Option* option = command->add_option(name, *values, help);
        if (commas) option->delimiter(',');
        option->check(NonEmptyValue());
    };
    filter("--pid", &options->Pids, "show only events of these process ids", true);
    filter("--exclude-pid", &options->ExcludePids, "leave out these process ids", true);
    filter("--op", &options->Operations,
           "show only these operations: class names (RegNtPreSetValueKey) or short names "
           "(SetValue, QueryValue, CreateKey, OpenKey, CloseKey, DeleteKey, DeleteValue, "
           "EnumerateKey, EnumerateValue, QueryKey), ProcessStart, ProcessExit",
           true);
    filter("--exclude-op", &options->ExcludeOperations,
           "leave out these operations (names as for --op)", true);
    filter("--path-prefix", &options->PathPrefixes,
           "show only events whose path starts with this (case-insensitive; kernel form, or "
           "HKLM\\, HKU\\, HKCR\\, HKCU\\ where the user is known, C:\\)");
    filter("--exclude-path-prefix", &options->ExcludePathPrefixes,
           "leave out events whose path starts with this (forms as for --path-prefix)");
    filter("--path-contains", &options->PathContains,
           "show only events whose path, in either form, holds this (case-insensitive)");
    filter("--exclude-path-contains", &options->ExcludePathContains,
           "leave out events whose path, in either form, holds this");
    filter("--path-regex", &options->PathRegexes,
           "show only events whose path, in either form, matches this regular expression "
           "(RE2 syntax, matched in linear time: no back-references or look-around; "
           "case-insensitive, anywhere in the path)");
    filter("--exclude-path-regex", &options->ExcludePathRegexes,
           "leave out events whose path, in either form, matches this");
    filter("--image", &options->Images,
           "show only events of processes with this image: a name (notepad.exe, notepad) or a "
           "path in either form");
    filter("--exclude-image", &options->ExcludeImages,
           "leave out events of processes with this image");
    filter("--since", &options->Since,
           "show only events at or after this time: 2026-03-01T13:00:00[.fff], local time, or "
           "with Z or +HH:MM a moment");
    filter("--until", &options->Until, "show only events before this time (as --since)");
    command->add_flag("--tree", options->Tree,
                      "print the process tree (start, exit, image, children) at the end "
                      "instead of the events: a table, or one JSON document with --format jsonl");
}

bool EventOutput::Open(const OutputOptions& options, std::ostream& out, bool bufferedTable,
                       const client::MachineNames& names, std::string* error) {
    client::OutputFormat format =
        StdoutIsTerminal() ? client::OutputFormat::Table : client::OutputFormat::Jsonl;
    if (!options.Format.empty()) {
        auto parsed = client::OutputFormatByName(options.Format);
        if (!parsed) {
            *error = "--format " + options.Format + ": not table, jsonl, csv or ecs";
            return false;
        }
        format = *parsed;
    }
    if (options.Tree && format == client::OutputFormat::Csv) {
        *error = "--tree is a table or JSON (--format table or jsonl), not csv";
        return false;
    }
    tree_ = options.Tree;
    format_ = format;
    names_ = names;
    if (!OpenFilter(options, error)) return false;
    utc_ = options.Utc;
    client::TableOptions table;
    table.Buffered = bufferedTable;
    out_ = &out;
    writer_ = client::MakeEventWriter(format, out, table, client::EcsHost{options.HostName},
                                      !options.CsvUnguarded);
    if (options.Sort == "time") {
        sort_ = std::make_unique<client::SortWindow>(
            client::kSortWindowTicks, [this](const client::Event& e) { WriteNow(e); });
    }
    return true;
}

void EventOutput::SetRunningProcesses(const std::vector<client::ListedProcess>& processes) {
    join_.AddListed(processes);
}

bool EventOutput::OpenFilter(const OutputOptions& o, std::string* error) {
    filter_ = client::EventFilter(names_);
    for (uint32_t pid : o.Pids) filter_.AddProcessId(pid);
    for (uint32_t pid : o.ExcludePids) filter_.ExcludeProcessId(pid);
    for (const auto& [option, list, add] :
         {std::tuple{"--op", &o.Operations, &client::EventFilter::AddOperation},
          std::tuple{"--exclude-op", &o.ExcludeOperations,
                     &client::EventFilter::ExcludeOperation}}) {
        for (const std::string& op : *list) {
            if (!(filter_.*add)(op)) {
                *error = std::string(option) + " " + op + ": no such operation (see --help)";
                return false;
            }
        }
    }
    using Checked = bool (client::EventFilter::*)(std::string_view, std::string*);
    for (const auto& [option, list, add] :
         {std::tuple{"--path-prefix", &o.PathPrefixes,
                     Checked{&client::EventFilter::AddPathPrefix}},
          std::tuple{"--exclude-path-prefix", &o.ExcludePathPrefixes,
                     Checked{&client::EventFilter::ExcludePathPrefix}},
          std::tuple{"--image", &o.Images, Checked{&client::EventFilter::AddImage}},
          std::tuple{"--exclude-image", &o.ExcludeImages,
                     Checked{&client::EventFilter::ExcludeImage}}}) {
        for (const std::string& value : *list) {
            std::string why;
            if (!(filter_.*add)(value, &why)) {
                warnings_.push_back(std::string(option) + " " + value + " can never match: " + why);
            }
        }
    }
    for (const std::string& text : o.PathContains) filter_.AddPathSubstring(text);
    for (const std::string& text : o.ExcludePathContains) filter_.ExcludePathSubstring(text);
    for (const auto& [option, list, add] :
         {std::tuple{"--path-regex", &o.PathRegexes, Checked{&client::EventFilter::AddPathRegex}},
          std::tuple{"--exclude-path-regex", &o.ExcludePathRegexes,
                     Checked{&client::EventFilter::ExcludePathRegex}}}) {
        for (const std::string& expression : *list) {
            std::string why;
            if (!(filter_.*add)(expression, &why)) {
                *error = std::string(option) + " '" + expression + "': not a regular expression (" +
                         why + ")";
                return false;
            }
        }
    }
    std::optional<std::pair<int64_t, bool>> since, until;
    for (const auto& [option, text, bound] :
         {std::tuple{"--since", &o.Since, &since}, std::tuple{"--until", &o.Until, &until}}) {
        if (text->empty()) continue;
        int64_t ticks = 0;
        std::optional<int> offset;
        if (!client::ParseIsoTime(*text, &ticks, &offset)) {
            *error = std::string(option) + " " + *text +
                     ": not a time (2026-03-01T13:00:00[.fff], with Z or +HH:MM for a moment)";
            return false;
        }
        *bound =
            std::pair{offset ? ticks + client::BiasFromOffset(*offset) : ticks, offset.has_value()};
    }
    if (since) filter_.SetSince(since->first, since->second);
    if (until) filter_.SetUntil(until->first, until->second);
    if (since && until && since->second == until->second && since->first >= until->first) {
        warnings_.push_back("--since " + o.Since + " --until " + o.Until +
                            " can never match: the window is empty");
    }
    return true;
}

void EventOutput::OnPoll(int64_t pollUtcTicks, std::optional<int> offsetMinutes, bool onlyRaise) {
    zone_.OnPoll(pollUtcTicks, offsetMinutes, onlyRaise);
    if (sort_) sort_->Advance(pollUtcTicks);
}

void EventOutput::OnCapturePoll(int64_t pollUtcTicks, std::optional<int64_t> newestLocalTicks,
                                bool processPoll) {
    OnPoll(
        pollUtcTicks,
        newestLocalTicks ? client::OffsetFromPoll(*newestLocalTicks, pollUtcTicks) : std::nullopt,
        /*onlyRaise=*/processPoll);
}

void EventOutput::AdvanceTo(int64_t utcTicks) {
    if (sort_) sort_->Advance(utcTicks);
}

void EventOutput::Complete(client::Event& e) const {
    int64_t local = 0;
    std::optional<int> written;
    // The decoders write local time without an offset; anything else (a
    // time outside the calendar) stays as it is.
    if (client::ParseIsoTime(e.Time, &local, &written) && !written) {
        e.LocalTicks = local;
        if (const auto offset = zone_.OffsetOf(local)) {
            e.UtcTicks = local + client::BiasFromOffset(*offset);
            e.Time = utc_ ? client::FormatTicks(*e.UtcTicks) + "Z"
                          : client::FormatTicks(local) + client::FormatOffset(*offset);
        }
    }
    if (e.Source == client::EventSource::Registry) {
        e.DisplayPath = client::DisplayRegistryPath(e.RawPath);
    } else if (e.Source == client::EventSource::Process) {
        e.DisplayPath = client::DisplayFilePath(e.RawPath, names_);
    }
}

void EventOutput::Write(const client::Event& received) {
    client::Event e = received;
    join_.Annotate(e);
    ++received_;
    ++perOperation_[e.Operation];
    for (const std::string& flag : e.Flags) ++perFlag_[flag];
    if (!e.Image) ++imageUnknown_;
    Complete(e);
    if (tap_) tap_(e);
    if (!filter_.Matches(e)) return;
    // The tree takes the place of the events: none is shown (a database
    // still gets them).
    if (!tree_) ++shown_;
    Emit(std::move(e));
}

std::string EventOutput::TimeOf(const std::string& localTime) const {
    client::Event e = client::DescribeDebugLine(localTime, "");
    Complete(e);
    return e.Time;
}

void EventOutput::WriteDebug(const std::string& time, const std::string& line) {
    client::Event e = client::DescribeDebugLine(time, line);
    Complete(e);
    Emit(std::move(e));
}

void EventOutput::Emit(client::Event event) {
    if (sort_) {
        sort_->Add(std::move(event));
    } else {
        WriteNow(event);
    }
}

void EventOutput::WriteNow(const client::Event& event) {
    if (also_) also_->Write(event);
    if (writeFailed_ || tree_) return;
    writer_->Write(event);
    CheckStream();
}

void EventOutput::Finish() {
    if (sort_) sort_->Flush();
    if (also_) also_->Finish();
    if (!writer_ || writeFailed_) return;
    if (tree_) {
        const client::ProcessTree tree = client::BuildProcessTree(join_.Instances());
        if (format_ == client::OutputFormat::Jsonl) {
            *out_ << client::TreeJson(tree).dump() << "\n";
        } else {
            client::WriteTreeTable(*out_, tree, TreeForms());
        }
    } else {
        writer_->Finish();
    }
    out_->flush();
    CheckStream();
}

client::TreeTableForms EventOutput::TreeForms() const {
    client::TreeTableForms forms;
    forms.Time = [this](const client::TimeStamp& time) {
        const auto local = client::TicksOf(time);
        const auto offset = local ? zone_.OffsetOf(*local) : std::nullopt;
        if (!offset) return client::FormatLocalTime(time);
        return utc_ ? client::FormatTicks(*local + client::BiasFromOffset(*offset)) + "Z"
                    : client::FormatTicks(*local) + client::FormatOffset(*offset);
    };
    forms.Image = [this](const std::string& image) {
        return client::DisplayFilePath(base::Utf8ToUtf16Lossy(image), names_);
    };
    return forms;
}

void EventOutput::CheckStream() {
    if (writeFailed_ || out_->good()) return;
    writeErrno_ = errno;
    writeFailed_ = true;
}

std::string EventOutput::WriteError() const { return StreamErrorText(writeErrno_); }

std::string StreamErrorText(int error) {
    return error != 0 ? std::strerror(error) : "the output stream failed";
}

bool ParseByteSize(const std::string& text, uint32_t* bytes) {
    if (text.empty()) return false;
    uint64_t scale = 1;
    std::string_view digits = text;
    const char last = digits.back();
    if (last == 'K' || last == 'k') scale = 1024;
    if (last == 'M' || last == 'm') scale = 1024 * 1024;
    if (scale != 1) digits.remove_suffix(1);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return false;
    value *= scale;
    if (value > 0xFFFFFFFFull) return false;
    *bytes = static_cast<uint32_t>(value);
    return true;
}

void PrintWarnings(std::ostream& err, const std::string& command, const EventOutput& output) {
    for (const std::string& warning : output.Warnings()) {
        err << "quorvel " << command << ": warning: " << warning << "\n";
    }
}

void PrintEventSummary(std::ostream& err, const EventOutput& output) {
    err << "  events: " << output.Received() << " received, " << output.Shown() << " shown";
    if (output.Sorted()) {
        err << "; sorted by time, " << output.OutOfOrder()
            << " out of order (more than 5 s late, written on arrival)";
    }
    err << "\n";
    for (const auto& [operation, count] : output.PerOperation()) {
        err << "    " << std::left << std::setw(28) << operation << std::right << count << "\n";
    }
    // Every flag, also those that never came, so that "none" is visible.
    err << "  flags:";
    for (size_t i = 0; i < client::AllRecordFlags().size(); ++i) {
        const std::string name(client::AllRecordFlags()[i]);
        const auto it = output.PerFlag().find(name);
        err << (i ? ", " : " ") << name << " " << (it == output.PerFlag().end() ? 0 : it->second);
    }
    err << "\n";
    PrintProcessSummary(err, output);
}

void PrintProcessSummary(std::ostream& err, const EventOutput& output) {
    uint64_t listed = 0, started = 0, unseen = 0, ended = 0;
    for (const client::ProcessInstance& p : output.Join().Instances()) {
        listed += p.Origin == client::InstanceOrigin::Listed;
        started += p.Origin == client::InstanceOrigin::Started;
        unseen += p.Origin == client::InstanceOrigin::Unseen;
        ended += p.Ended;
    }
    err << "  processes: " << listed << " running at the start, " << started << " started, "
        << unseen << " seen without a start; " << ended << " ended; image unknown on "
        << output.ImageUnknown() << (output.ImageUnknown() == 1 ? " event\n" : " events\n");
}

void PrintPollSummary(std::ostream& err, const client::PollStats& s) {
    err << "  polls: registry " << s.RegistryPolls << " (" << s.RegistryBytes << " bytes), process "
        << s.ProcessPolls << " (" << s.ProcessBytes << " bytes); event wakes " << s.EventWakes
        << ", timeouts " << s.EventTimeouts << "\n";
    if (s.RegistryBufferGrowths != 0) {
        err << "  registry poll buffer: doubled " << s.RegistryBufferGrowths << " times, to "
            << s.RegistryBufferGrownTo << " bytes\n";
    }
    if (const std::string stalls = client::StallSummaryText(s, client::kRegistryBufferCeiling);
        !stalls.empty()) {
        err << "  " << stalls << "\n";
    }
}

}  // namespace quorvel::tools
