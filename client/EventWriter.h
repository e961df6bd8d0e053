// Output formats: an aligned table for a terminal, JSON Lines, CSV, and
// JSON lines in the Elastic Common Schema.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string_view>

#include "client/EcsJson.h"
#include "client/Event.h"

namespace quorvel::client {

enum class OutputFormat { Table, Jsonl, Csv, Ecs };

std::optional<OutputFormat> OutputFormatByName(std::string_view name);

class EventWriter {
public:
    virtual ~EventWriter() = default;
    virtual void Write(const Event& event) = 0;
    // Ends the output (a buffered table is written here).
    virtual void Finish() {}
};

struct TableOptions {
    // Streaming tables pad the path column to PathWidth (longer paths push
    // the detail right); a buffered table measures every row first.
    bool Buffered = false;
    size_t PathWidth = 64;
    // Hex data longer than this many bytes is cut in the detail column.
    size_t MaxHexBytes = 32;
};

std::unique_ptr<EventWriter> MakeTableWriter(std::ostream& out, const TableOptions& options);
std::unique_ptr<EventWriter> MakeJsonlWriter(std::ostream& out);
// formulaGuard: a text cell beginning with =, +, -, @, tab or CR is written
// with a single quote before it, so that a spreadsheet shows it as text.
std::unique_ptr<EventWriter> MakeCsvWriter(std::ostream& out, bool formulaGuard = true);
std::unique_ptr<EventWriter> MakeEcsWriter(std::ostream& out, const EcsHost& host);
std::unique_ptr<EventWriter> MakeEventWriter(OutputFormat format, std::ostream& out,
                                             const TableOptions& table = {},
                                             const EcsHost& host = {}, bool csvFormulaGuard = true);

}  // namespace quorvel::client
