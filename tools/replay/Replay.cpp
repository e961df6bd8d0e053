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

// A Sysmon log too large to hold: read again for each pass.
class LogStream final : public workload::StepStream {
public:
    LogStream(std::string path, LogReader read, size_t window, uint64_t count)
        : path_(std::move(path)),
          read_(std::move(read)),
          window_(window),
          count_(count),
          stamp_(Stamp(path_)) {}

    bool ForEach(const std::function<bool(const workload::Step&)>& visit,
                 std::string* error) const override {
        if (Stamp(path_) != stamp_) {
            *error = path_ + ": the file changed after it was first read";
            return false;
        }
        LogContent log;
        return ReadInOrder(read_, window_, visit, &log, error);
    }
    uint64_t Count() const override { return count_; }

private:
    // Size and modification time: what tells a file that changed.
    static std::pair<uintmax_t, std::filesystem::file_time_type> Stamp(const std::string& path) {
        std::error_code ignored;
        return {std::filesystem::file_size(path, ignored),
                std::filesystem::last_write_time(path, ignored)};
    }

    std::string path_;
    LogReader read_;
    size_t window_;
    uint64_t count_;
    std::pair<uintmax_t, std::filesystem::file_time_type> stamp_;
};

// The first pass over a log that is streamed: every record read and
// checked, keeping only the processes running before it and the counts.
bool PrepareStream(const std::string& path, Format format, const ReplayOptions& options,
                   workload::Workload* result, std::string* error) {
    const LogReader read = ReaderOf(format, path, options);
    LogContent log;
    RunningFinder finder;
    uint64_t count = 0;
    int64_t first = 0;
    const auto see = [&](const workload::Step& step) {
        if (count == 0) first = step.Time;
        ++count;
        finder.See(step);
        return true;
    };
    if (!ReadInOrder(read, options.ReorderWindow, see, &log, error)) return false;
    finder.NameParents(log.ParentImages);
    result->Running = finder.Running();
    result->Read = log.Counts;
    result->Stream = std::make_shared<LogStream>(path, read, options.ReorderWindow, count);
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
