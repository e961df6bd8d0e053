// The report's output file: opened before the work starts, so that a path
// that cannot be written is a usage error and not a lost run.
#pragma once

#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/report/ReportModel.h"

namespace quorvel::tools {

class ReportFile {
public:
    // False with *error ("cannot write r.html: Permission denied"), and
    // before anything is truncated when path names one of the files the
    // command reads or writes besides (named by what they are).
    bool Open(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& others, std::string* error);
    // Writes the page, closes the file and says so on err: the report's
    // line, or the failure in the command's name. False when a write failed.
    bool Write(const report::ReportModel& model, const std::string& command, std::ostream& err);
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::ofstream out_;
};

}  // namespace quorvel::tools
