// The page's script and style (report.js, report.css), built into the
// program with the base64 SHA-256 of each for the page's policy.
#pragma once

namespace quorvel::report {

extern const char* const kReportScript;
extern const char* const kReportScriptHash;
extern const char* const kReportStyle;
extern const char* const kReportStyleHash;

}  // namespace quorvel::report
