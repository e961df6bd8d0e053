#include "tools/replay/Replay.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/CaseFold.h"
#include "base/CivilTime.h"
#include "tools/replay/Readers.h"
#include "tools/replay/ReorderWindow.h"
#include "tools/replay/RunningProcesses.h"
#include "tools/replay/StepSpill.h"
#include "tools/replay/Text.h"

namespace quorvel::replay {

namespace {

enum class Format { SysmonJson, SysmonEvtx, ProcmonCsv };

std::string_view FormatName(Format format) {
    switch (format) {
        case Format::SysmonJson:
            return "sysmon-json";
        case Format::SysmonEvtx:
            return "sysmon-evtx";
        case Format::ProcmonCsv:
            return "procmon-csv";
    }
    return "";
}

// By content first (the EVTX signature, a JSON object, the CSV header), then
// by file name.
bool DetectFormat(const std::string& path, std::string_view text, Format* format) {
    if (text.starts_with(std::string_view("ElfFile\0", 8))) {
        *format = Format::SysmonEvtx;
        return true;
    }
    std::string_view start = text;
    if (start.starts_with("\xEF\xBB\xBF")) start.remove_prefix(3);
    start = Trim(start.substr(0, 256));
    if (start.starts_with('{')) {
        *format = Format::SysmonJson;
        return true;
    }
    if (start.starts_with("\"Time of Day\"") || start.starts_with("Time of Day,")) {
        *format = Format::ProcmonCsv;
        return true;
    }
    if (base::EndsWithIgnoreAsciiCase(path, ".evtx")) {
        *format = Format::SysmonEvtx;
    } else if (base::EndsWithIgnoreAsciiCase(path, ".json") ||
               base::EndsWithIgnoreAsciiCase(path, ".jsonl")) {
        *format = Format::SysmonJson;
    } else if (base::EndsWithIgnoreAsciiCase(path, ".csv")) {
        *format = Format::ProcmonCsv;
    } else {
        return false;
    }
    return true;
}

bool ChooseFormat(const std::string& path, const std::string& requested, std::string_view text,
                  Format* format, std::string* error) {
    if (requested.empty() || requested == "auto") {
        if (DetectFormat(path, text, format)) return true;
        *error = path +
                 ": cannot tell the log format from its content or name; name it "
                 "(sysmon-json, sysmon-evtx or procmon-csv)";
        return false;
    }
    for (Format candidate : {Format::SysmonJson, Format::SysmonEvtx, Format::ProcmonCsv}) {
        if (requested == FormatName(candidate)) {
            *format = candidate;
            return true;
        }
    }
    *error = "unknown replay format \"" + requested +
             "\" (auto, sysmon-json, sysmon-evtx or procmon-csv)";
    return false;
}

// The file's first bytes, enough to tell its format.
bool ReadHead(const std::string& path, std::string* head, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": cannot open the file";
        return false;
    }
    head->assign(4096, '\0');
    file.read(head->data(), static_cast<std::streamsize>(head->size()));
    if (file.bad()) {
        *error = path + ": cannot read the file";
        return false;
    }
    head->resize(static_cast<size_t>(file.gcount()));
    return true;
}

// Reads a whole log into *log (whose Sink may take the steps).
using LogReader = std::function<bool(LogContent* log, std::string* error)>;

LogReader ReaderOf(Format format, const std::string& path, const ReplayOptions& options) {
    if (format == Format::SysmonEvtx) {
        return [path, limits = options.Evtx](LogContent* log, std::string* error) {
            return ReadSysmonEvtx(path, limits, log, error);
        };
    }
    return [path](LogContent* log, std::string* error) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            *error = path + ": cannot open the file";
            return false;
        }
        return ReadSysmonJson(path, in, log, error);
    };
}

// The log read once, its steps handed to visit in time order through the
// reorder window.
bool ReadInOrder(const LogReader& read, size_t window,
                 const std::function<bool(const workload::Step&)>& visit, LogContent* log,
                 std::string* error) {
    ReorderWindow sorter(window, [&](workload::Step&& step) {
        if (!log->Stop && !visit(step)) log->Stop = true;
    });
    log->Sink = [&](workload::Step&& step) { sorter.Push(std::move(step)); };
    if (!read(log, error)) return false;
    if (!log->Stop) sorter.Flush();
    log->Counts.Late = sorter.Late();
    log->NameOtherSysmonIds();
    return true;
}

// A Sysmon log too large to hold: its steps, parsed once, read back from
// the spill for each pass.
class SpilledStream final : public workload::StepStream {
public:
    SpilledStream(std::shared_ptr<const StepSpill> spill, uint64_t count)
        : spill_(std::move(spill)), count_(count) {}

    bool ForEach(const std::function<bool(const workload::Step&)>& visit,
                 std::string* error) const override {
        return spill_->ForEach(visit, error);
    }
    uint64_t Count() const override { return count_; }

private:
    std::shared_ptr<const StepSpill> spill_;
    uint64_t count_;
};

// The one pass over a log that is streamed: every record read and checked,
// its steps written to the spill in time order, keeping only the processes
// running before it and the counts.
bool PrepareStream(const std::string& path, Format format, const ReplayOptions& options,
                   workload::Workload* result, std::string* error) {
    const LogReader read = ReaderOf(format, path, options);
    auto spill = std::make_shared<StepSpill>();
    if (!spill->Open(error)) return false;
    LogContent log;
    RunningFinder finder;
    uint64_t count = 0;
    int64_t first = 0;
    std::string spillError;
    const auto see = [&](const workload::Step& step) {
        if (count == 0) first = step.Time;
        ++count;
        finder.See(step);
        return spill->Write(step, &spillError);
    };
    if (!ReadInOrder(read, options.ReorderWindow, see, &log, error)) return false;
    if (!spillError.empty() || !spill->Finish(&spillError)) {
        *error = path + ": " + spillError;
        return false;
    }
    finder.NameParents(log.ParentImages);
    result->Running = finder.Running();
    result->Read = log.Counts;
    result->Stream = std::make_shared<SpilledStream>(std::move(spill), count);
    // The player's start, on the whole second at least one second before the
    // first step, known now so that it need not read the log for it.
    if (count != 0) {
        result->StartTime = (first / base::kTicksPerSecond - 1) * base::kTicksPerSecond;
    }
    return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* text, std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = path + ": cannot open the file";
        return false;
    }
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) {
        *error = path + ": cannot read the file";
        return false;
    }
    *text = std::move(content).str();
    return true;
}

bool LoadReplay(const std::string& path, const ReplayOptions& options, workload::Workload* out,
                std::string* error) {
    std::string head;
    if (!ReadHead(path, &head, error)) return false;
    Format format = Format::SysmonJson;
    if (!ChooseFormat(path, options.Format, head, &format, error)) return false;

    const int64_t bias = options.HasTimeZoneBias ? options.TimeZoneBias : 0;
    workload::Workload result;
    std::error_code sizeError;
    const uintmax_t size = std::filesystem::file_size(path, sizeError);
    const bool streams = format != Format::ProcmonCsv;
    if (streams && !sizeError && size > options.StreamAboveBytes) {
        if (!PrepareStream(path, format, options, &result, error)) return false;
    } else {
        LogContent log;
        bool ok = false;
        if (streams) {
            ok = ReaderOf(format, path, options)(&log, error);
        } else {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                *error = path + ": cannot open the file";
                return false;
            }
            ok = ReadProcmonCsv(path, in, bias, &log, error);
        }
        if (!ok) return false;
        log.NameOtherSysmonIds();
        // Logs are written in arrival order, which strays a little from the
        // order of the times they record.
        std::stable_sort(
            log.Steps.begin(), log.Steps.end(),
            [](const workload::Step& a, const workload::Step& b) { return a.Time < b.Time; });
        // Processes the log shows at work before it shows them start were
        // running before the recording began: they run before the drivers load.
        result.Running = FindRunningProcesses(log);
        result.Steps = std::move(log.Steps);
        result.Read = std::move(log.Counts);
    }
    result.TimeZoneBias = bias;
    // Process Monitor logs local times: without a bias of its own the run
    // uses 0, so the drivers' local time stamps show the logged times of day.
    result.HasTimeZoneBias = options.HasTimeZoneBias || format == Format::ProcmonCsv;
    result.Description = std::string(FormatName(format)) + " replay of " + path;
    *out = std::move(result);
    return true;
}

bool EvtxSupported() {
#if defined(QUORVEL_REPLAY_HAVE_EVTX)
    return true;
#else
    return false;
#endif
}

}  // namespace quorvel::replay
