// quorvel: the monitoring client of the two Quorvel monitors, as one command.
#include <cerrno>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "client/EventPipeline.h"
#include "tools/quorvel/Commands.h"
#include "tools/quorvel/ExitCodes.h"
#include "tools/quorvel/InputFile.h"
#include "tools/quorvel/Usage.h"

namespace {

// An unknown option or subcommand in the command's own words; nullopt where
// CLI11's message says it as well.
std::optional<std::string> UsageProblem(const CLI::App& app, int argc, char** argv) {
    using namespace quorvel::tools;
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    if (const auto problem = SubcommandProblem({argv + 1, argv + argc}, names)) return problem;
    for (const CLI::App* sub : app.get_subcommands()) {
        for (const std::string& extra : sub->remaining()) {
            if (extra.size() > 1 && extra[0] == '-') {
                return "quorvel " + sub->get_name() + ": unknown option " +
                       extra.substr(0, extra.find('=')) + " (quorvel " + sub->get_name() +
                       " --help lists them)";
            }
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quorvel::tools;
    GuardStandardStreams();
#if !defined(_WIN32)
    // A write beyond the file-size limit (ulimit -f) fails with EFBIG and is
    // reported as a full disk is, with the summary; the signal would end
    // the run without a word.
    signal(SIGXFSZ, SIG_IGN);
#endif
#if defined(_WIN32)
    // The formats end their lines themselves (CSV with CR LF, JSON Lines
    // with LF): no translation.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    CLI::App app{"quorvel - the monitoring client of the Quorvel registry and process monitors"};
    app.require_subcommand(1);
    // Options start with - everywhere; on Windows a / begins a path, not an option.
    app.allow_windows_style_options(false);
    Action action;
    AddDecodeCommand(app, &action);
#if defined(QUORVEL_HAVE_REPORT)
    AddReportCommand(app, &action);
#endif
#if defined(QUORVEL_HAVE_RUN)
    AddRunCommand(app, &action);
#endif
#if defined(_WIN32)
    AddWatchCommand(app, &action);
#endif
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help is a success unless it could not be written; every other
        // parse error is bad usage.
        if (e.get_exit_code() != 0) {
            if (const auto problem = UsageProblem(app, argc, argv)) {
                std::cerr << *problem << "\n";
                return kExitUsage;
            }
        }
        if (app.exit(e) != 0) return kExitUsage;
        std::cout.flush();
        if (std::cout.good()) return kExitOk;
        std::cerr << "quorvel: writing the help failed: " << quorvel::client::StreamErrorText(errno)
                  << "\n";
        return kExitFailure;
    }
    try {
        return action ? action() : kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "quorvel: " << e.what() << "\n";
        return kExitFailure;
    }
}
