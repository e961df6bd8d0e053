// Whether the standard streams are terminals (a table for people, JSON
// Lines for programs; progress lines only where someone watches).
#pragma once

namespace quorvel::tools {

bool StdoutIsTerminal();
bool StderrIsTerminal();

}  // namespace quorvel::tools
