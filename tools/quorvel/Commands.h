// The subcommands of quorvel. Each adds itself to the application and sets
// *action, which main runs after parsing and whose result is the exit code.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace quorvel::tools {

using Action = std::function<int()>;

void AddDecodeCommand(CLI::App& app, Action* action);
#if defined(QUORVEL_HAVE_REPORT)
void AddReportCommand(CLI::App& app, Action* action);
#endif
#if defined(QUORVEL_HAVE_RUN)
void AddRunCommand(CLI::App& app, Action* action);
#endif
#if defined(_WIN32)
void AddWatchCommand(CLI::App& app, Action* action);
#endif

}  // namespace quorvel::tools
