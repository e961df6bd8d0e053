#include "tools/quorvel/Terminal.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define QV_ISATTY _isatty
#define QV_FILENO _fileno
#else
#include <unistd.h>
#define QV_ISATTY isatty
#define QV_FILENO fileno
#endif

namespace quorvel::tools {

bool StdoutIsTerminal() { return QV_ISATTY(QV_FILENO(stdout)) != 0; }
bool StderrIsTerminal() { return QV_ISATTY(QV_FILENO(stderr)) != 0; }

}  // namespace quorvel::tools
