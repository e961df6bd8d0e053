#include "tools/replay/Replay.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/CaseFold.h"
#include "tools/replay/Readers.h"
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
    std::string text;
    if (!ReadWholeFile(path, &text, error)) return false;
    Format format = Format::SysmonJson;
    if (!ChooseFormat(path, options.Format, text, &format, error)) return false;

    const int64_t bias = options.HasTimeZoneBias ? options.TimeZoneBias : 0;
    LogContent log;
    bool ok = false;
    switch (format) {
        case Format::SysmonJson:
            ok = ReadSysmonJson(path, text, &log, error);
            break;
        case Format::SysmonEvtx:
            ok = ReadSysmonEvtx(path, text, &log, error);
            break;
        case Format::ProcmonCsv:
            ok = ReadProcmonCsv(path, text, bias, &log, error);
            break;
    }
    if (!ok) return false;

    // Logs are written in arrival order, which strays a little from the
    // order of the times they record.
    std::stable_sort(
        log.Steps.begin(), log.Steps.end(),
        [](const workload::Step& a, const workload::Step& b) { return a.Time < b.Time; });

    workload::Workload result;
    // Processes the log shows at work before it shows them start were
    // running before the recording began: they run before the drivers load.
    result.Running = FindRunningProcesses(log);
    result.Steps = std::move(log.Steps);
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
