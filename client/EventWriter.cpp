#include "client/EventWriter.h"

#include "base/CaseFold.h"

namespace quorvel::client {

std::optional<OutputFormat> OutputFormatByName(std::string_view name) {
    if (base::EqualsIgnoreAsciiCase(name, "table")) return OutputFormat::Table;
    if (base::EqualsIgnoreAsciiCase(name, "jsonl")) return OutputFormat::Jsonl;
    if (base::EqualsIgnoreAsciiCase(name, "csv")) return OutputFormat::Csv;
    if (base::EqualsIgnoreAsciiCase(name, "ecs")) return OutputFormat::Ecs;
    return std::nullopt;
}

std::unique_ptr<EventWriter> MakeEventWriter(OutputFormat format, std::ostream& out,
                                             const TableOptions& table, const EcsHost& host,
                                             bool csvFormulaGuard) {
    switch (format) {
        case OutputFormat::Table:
            return MakeTableWriter(out, table);
        case OutputFormat::Jsonl:
            return MakeJsonlWriter(out);
        case OutputFormat::Csv:
            return MakeCsvWriter(out, csvFormulaGuard);
        case OutputFormat::Ecs:
            return MakeEcsWriter(out, host);
    }
    return MakeJsonlWriter(out);
}

}  // namespace quorvel::client
