// Inputs named on the command line are read whole, and some are read twice
// (a log's format is told from its first bytes): only a regular file will
// do. A FIFO without a writer would block the open forever, a directory or
// a device reads as nothing or as garbage.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace quorvel::tools {

// False with *error ("logs/x.json: a directory, not a file") when path is
// missing, unreadable or not a regular file.
bool CheckInputFile(const std::string& path, std::string* error);

// CheckInputFile, then the file opened for reading as bytes.
bool OpenInputFile(const std::string& path, std::ifstream* in, std::string* error);

// A file the command reads or writes, by its role in messages ("report",
// "database", "scenario"). A database is also its -wal, -shm and -journal
// siblings.
struct NamedFile {
    std::string Role;
    std::string Path;  // empty: not given
    bool Output = false;
    bool Database = false;
};

// Before anything is opened: every output compared with every input and
// every other output as files (device and inode where the file exists, the
// absolute path where it does not yet), with a database's siblings. The
// first clash as "the report X would overwrite the database" (or "... the
// database's -wal file"); empty when none. Outputs are compared in the
// order given. The events' standard output is compared too when it is a
// regular file ("the events (standard output)").
std::string FileClash(const std::vector<NamedFile>& files);

// With a standard stream closed at start, the next file opened would take
// its descriptor and receive what is meant for it. Each closed one gets a
// read-only /dev/null instead: reads see the end, writes fail with EBADF.
void GuardStandardStreams();

}  // namespace quorvel::tools
