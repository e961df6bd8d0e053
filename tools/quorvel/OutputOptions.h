// The output options every subcommand shares (--format, --utc, --sort, the
// filters, --tree) as the command line gives them to the event pipeline.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "client/EventPipeline.h"

namespace quorvel::tools {

// Binds the options to *options; the format where none is named is table on
// a terminal, jsonl otherwise.
void AddOutputOptions(CLI::App* command, client::PipelineOptions* options);

// Refuses an empty option value (--tz "" or --pid ,), which would otherwise
// read as "not given" or as a filter that lets nothing through.
const CLI::Validator& NonEmptyValue();

// "64K", "1M", "1048576": bytes, or nothing for text that is not a size.
bool ParseByteSize(const std::string& text, uint32_t* bytes);

}  // namespace quorvel::tools
