#include "tools/quorvel/ReportFile.h"

#include <cerrno>

#include "tools/quorvel/EventOutput.h"
#include "tools/report/ReportHtml.h"

namespace quorvel::tools {

bool ReportFile::Open(const std::string& path, std::string* error) {
    path_ = path;
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (out_) return true;
    *error = "cannot write " + path + ": " + StreamErrorText(errno);
    return false;
}

bool ReportFile::Write(const report::ReportModel& model, std::string* error) {
    report::WriteReportHtml(out_, model);
    out_.close();
    if (out_) return true;
    *error = "writing " + path_ + " failed: " + StreamErrorText(errno);
    return false;
}

std::string ReportLine(const std::string& path, const report::ReportModel& model) {
    return "report: " + path + ": " + std::to_string(model.Events) + " events over " +
           std::to_string(model.Seconds.size()) + " seconds, " +
           std::to_string(model.Processes.size()) + " processes, " +
           std::to_string(model.Marks.size()) + " marks";
}

}  // namespace quorvel::tools
