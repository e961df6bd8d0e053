// quorvel: the monitoring client of the two Quorvel monitors, as one command.
#include <cerrno>
#include <iostream>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "tools/quorvel/Commands.h"
#include "tools/quorvel/EventOutput.h"
#include "tools/quorvel/ExitCodes.h"
#include "tools/quorvel/InputFile.h"

int main(int argc, char** argv) {
    using namespace quorvel::tools;
    GuardStandardStreams();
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
        if (app.exit(e) != 0) return kExitUsage;
        std::cout.flush();
        if (std::cout.good()) return kExitOk;
        std::cerr << "quorvel: writing the help failed: " << StreamErrorText(errno) << "\n";
        return kExitFailure;
    }
    try {
        return action ? action() : kExitUsage;
    } catch (const std::exception& e) {
        std::cerr << "quorvel: " << e.what() << "\n";
        return kExitFailure;
    }
}
