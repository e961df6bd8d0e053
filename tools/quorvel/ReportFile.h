// The report's output file: opened before the work starts, so that a path
// that cannot be written is a usage error and not a lost run.
#pragma once

#include <fstream>
#include <string>

#include "tools/report/ReportModel.h"

namespace quorvel::tools {

class ReportFile {
public:
    // False with *error ("cannot write r.html: Permission denied").
    bool Open(const std::string& path, std::string* error);
    // Writes the page and closes the file; false with *error when a write failed.
    bool Write(const report::ReportModel& model, std::string* error);
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::ofstream out_;
};

// The line the commands print on stderr about the report they wrote.
std::string ReportLine(const std::string& path, const report::ReportModel& model);

}  // namespace quorvel::tools
