// quorvel report --db FILE: the report of a database written by --db. A
// run's database knows what its capture cannot (the gate's refusals and
// the purges, from its summary); a decode's knows what the capture did.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/report/ReportModel.h"

namespace quorvel::tools {

// What the report says of its source, from the database's summary table
// (empty for a capture that was interrupted).
report::RunSummary SummaryOfDatabase(const std::string& path,
                                     const nlohmann::ordered_json& summary);

// Writes the report of the database at path to output; the exit code.
int ReportFromDatabase(const std::string& path, const std::string& output);

}  // namespace quorvel::tools
