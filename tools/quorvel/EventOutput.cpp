#include "tools/quorvel/EventOutput.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iomanip>

#include "client/Names.h"
#include "client/ProcessTree.h"
#include "client/RecordFlags.h"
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
                     "table, jsonl or csv (default: table on a terminal, jsonl otherwise)")
        ->check(CLI::IsMember({"table", "jsonl", "csv"}, CLI::ignore_case));
    command->add_option("--pid", options->Pids, "show only events of these process ids")
        ->delimiter(',')
        ->check(NonEmptyValue());
    command
        ->add_option("--op", options->Operations,
                     "show only these operations: class names (RegNtPreSetValueKey) or short "
                     "names (SetValue, QueryValue, CreateKey, OpenKey, CloseKey, DeleteKey, "
                     "DeleteValue, EnumerateKey, EnumerateValue, QueryKey), ProcessStart, "
                     "ProcessExit")
        ->delimiter(',')
        ->check(NonEmptyValue());
    command
        ->add_option("--path-prefix", options->PathPrefixes,
                     "show only events whose path starts with this (case-insensitive; "
                     "HKLM\\, HKU\\ and HKCR\\ are understood)")
        ->check(NonEmptyValue());
    command->add_flag("--tree", options->Tree,
                      "print the process tree (start, exit, image, children) at the end "
                      "instead of the events: a table, or one JSON document with --format jsonl");
}

bool EventOutput::Open(const OutputOptions& options, std::ostream& out, bool bufferedTable,
                       std::string* error) {
    client::OutputFormat format =
        StdoutIsTerminal() ? client::OutputFormat::Table : client::OutputFormat::Jsonl;
    if (!options.Format.empty()) {
        auto parsed = client::OutputFormatByName(options.Format);
        if (!parsed) {
            *error = "--format " + options.Format + ": not table, jsonl or csv";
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
    for (uint32_t pid : options.Pids) filter_.AddProcessId(pid);
    for (const std::string& op : options.Operations) {
        if (!filter_.AddOperation(op)) {
            *error = "--op " + op + ": no such operation (see --help)";
            return false;
        }
    }
    for (const std::string& prefix : options.PathPrefixes) filter_.AddPathPrefix(prefix);
    client::TableOptions table;
    table.Buffered = bufferedTable;
    out_ = &out;
    writer_ = client::MakeEventWriter(format, out, table);
    return true;
}

void EventOutput::SetRunningProcesses(const std::vector<client::ListedProcess>& processes) {
    join_.AddListed(processes);
}

void EventOutput::Write(const client::Event& received) {
    client::Event event = received;
    join_.Annotate(event);
    ++received_;
    ++perOperation_[event.Operation];
    for (const std::string& flag : event.Flags) ++perFlag_[flag];
    if (!event.Image) ++imageUnknown_;
    // The tree takes the place of the events: none is shown.
    if (tree_ || !filter_.Matches(event)) return;
    ++shown_;
    if (writeFailed_) return;
    writer_->Write(event);
    CheckStream();
}

void EventOutput::WriteDebug(const std::string& time, const std::string& line) {
    if (writeFailed_) return;
    writer_->Write(client::DescribeDebugLine(time, line));
    CheckStream();
}

void EventOutput::Finish() {
    if (!writer_ || writeFailed_) return;
    if (tree_) {
        const client::ProcessTree tree = client::BuildProcessTree(join_.Instances());
        if (format_ == client::OutputFormat::Jsonl) {
            *out_ << client::TreeJson(tree).dump() << "\n";
        } else {
            client::WriteTreeTable(*out_, tree);
        }
    } else {
        writer_->Finish();
    }
    out_->flush();
    CheckStream();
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

void PrintEventSummary(std::ostream& err, const EventOutput& output) {
    err << "  events: " << output.Received() << " received, " << output.Shown() << " shown\n";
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
    if (s.RegistryStalls != 0) {
        err << "  " << client::StallText(client::kRegistryBufferCeiling) << " (" << s.RegistryStalls
            << (s.RegistryStalls == 1 ? " stall)" : " stalls)") << "\n";
    }
}

}  // namespace quorvel::tools
