// The report as one HTML file that needs nothing but itself: the model as
// JSON in the page, drawn by the page's own script into inline SVG and
// lists. Its Content Security Policy lets the page run only that script and
// style and fetch nothing at all.
#pragma once

#include <ostream>
#include <string>

#include "tools/report/ReportModel.h"

namespace quorvel::report {

// The model as the page's script reads it.
std::string ReportJson(const ReportModel& model);

void WriteReportHtml(std::ostream& out, const ReportModel& model);

// The policy the page declares, with the hashes of its script and style.
std::string ReportContentSecurityPolicy();

}  // namespace quorvel::report
