// Inputs named on the command line are read whole, and some are read twice
// (a log's format is told from its first bytes): only a regular file will
// do. A FIFO without a writer would block the open forever, a directory or
// a device reads as nothing or as garbage.
#pragma once

#include <fstream>
#include <string>

namespace quorvel::tools {

// False with *error ("logs/x.json: a directory, not a file") when path is
// missing, unreadable or not a regular file.
bool CheckInputFile(const std::string& path, std::string* error);

// CheckInputFile, then the file opened for reading as bytes.
bool OpenInputFile(const std::string& path, std::ifstream* in, std::string* error);

// With a standard stream closed at start, the next file opened would take
// its descriptor and receive what is meant for it. Each closed one gets a
// read-only /dev/null instead: reads see the end, writes fail with EBADF.
void GuardStandardStreams();

}  // namespace quorvel::tools
