#include "tools/quorvel/Usage.h"

#include <algorithm>

#include "client/Wire.h"
#include "tools/quorvel/OutputOptions.h"

namespace quorvel::tools {

namespace {

std::string List(const std::vector<std::string>& names, const char* last) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
    }
    return text;
}

}  // namespace

std::optional<std::string> SubcommandProblem(const std::vector<std::string>& args,
                                             const std::vector<std::string>& subcommands) {
    for (const std::string& a : args) {
        if (a == "-h" || a == "--help") return std::nullopt;
        if (a.empty() || a[0] != '-') {
            if (std::find(subcommands.begin(), subcommands.end(), a) != subcommands.end()) {
                return std::nullopt;
            }
            if (a == "watch") {
                return "quorvel: watch is in the Windows build (quorvel.exe, made by "
                       "scripts/build-windows-client.sh); this build has " +
                       List(subcommands, " and ");
            }
            return "quorvel: no subcommand '" + a + "' (" + List(subcommands, " or ") + ")";
        }
        // Options belong to a subcommand; the command itself has only --help.
        const std::string name = a.substr(0, a.find('='));
        return "quorvel: unknown option " + name + " before the subcommand; options follow it: " +
               "quorvel SUBCOMMAND --help lists them (" + List(subcommands, " or ") + ")";
    }
    return std::nullopt;
}

bool ParseBufferSize(const std::string& text, uint32_t* bytes, std::string* error) {
    if (ParseByteSize(text, bytes) && *bytes >= client::wire::kRegistryMinRecordSize) return true;
    *error = "--buffer " + text + ": not a size of at least " +
             std::to_string(client::wire::kRegistryMinRecordSize) +
             " bytes (the smallest record) and at most 4294967295 (4 GiB - 1); bytes, or a "
             "number with K or M, e.g. 65536, 64K, 1M";
    return false;
}

}  // namespace quorvel::tools
