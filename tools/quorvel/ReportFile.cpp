#include "tools/quorvel/ReportFile.h"

#include <cerrno>
#include <filesystem>

#include "client/EventPipeline.h"
#include "tools/report/ReportHtml.h"

namespace quorvel::tools {

bool ReportFile::Open(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& others,
                      std::string* error) {
    for (const auto& [what, other] : others) {
        std::error_code ignored;
        if (!other.empty() && std::filesystem::equivalent(path, other, ignored)) {
            *error = "the report " + path + " would overwrite the " + what;
            return false;
        }
    }
    path_ = path;
    out_.open(path, std::ios::binary | std::ios::trunc);
    if (out_) return true;
    *error = "cannot write " + path + ": " + client::StreamErrorText(errno);
    return false;
}

bool ReportFile::Write(const report::ReportModel& model, const std::string& command,
                       std::ostream& err) {
    report::WriteReportHtml(out_, model);
    out_.close();
    if (!out_) {
        err << "quorvel " << command << ": writing " << path_
            << " failed: " << client::StreamErrorText(errno) << "\n";
        return false;
    }
    err << "report: " << path_ << ": " << model.Events << " events over " << model.Seconds.size()
        << " seconds, " << model.Processes.size() << " processes, " << model.Marks.size()
        << " marks\n";
    return true;
}

}  // namespace quorvel::tools
