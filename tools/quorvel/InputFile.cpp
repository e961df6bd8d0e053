#include "tools/quorvel/InputFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace quorvel::tools {

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
#if !defined(_WIN32)
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
#endif
    if (S_ISCHR(mode)) return "a character device";
    return "a special file";
}

// What a name stands for: the file's device and inode, or, for a file that
// is not there yet, its absolute path.
struct FileIdentity {
    bool Exists = false;
    dev_t Device = 0;
    ino_t Inode = 0;
    std::string Absolute;
};

FileIdentity IdentityOf(const std::string& path) {
    FileIdentity id;
    struct stat info;
    if (stat(path.c_str(), &info) == 0) {
        id.Exists = true;
        id.Device = info.st_dev;
        id.Inode = info.st_ino;
    }
    std::error_code ignored;
    id.Absolute =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, ignored), ignored)
            .string();
    return id;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    if (a.Exists && b.Exists) return a.Device == b.Device && a.Inode == b.Inode;
    return !a.Exists && !b.Exists && a.Absolute == b.Absolute;
}

// One file of a NamedFile: the file itself, or a database's sibling.
struct FilePart {
    const NamedFile* Of;
    std::string Suffix;  // "" or "-wal", "-shm", "-journal"
    FileIdentity Identity;
};

std::vector<FilePart> PartsOf(const NamedFile& file) {
    std::vector<FilePart> parts;
    parts.push_back({&file, "", IdentityOf(file.Path)});
    if (file.Database) {
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            parts.push_back({&file, suffix, IdentityOf(file.Path + suffix)});
        }
    }
    return parts;
}

std::string PartName(const FilePart& part) {
    if (part.Suffix.empty()) return "the " + part.Of->Role;
    return "the " + part.Of->Role + "'s " + part.Suffix + " file";
}

}  // namespace

std::string FileClash(const std::vector<NamedFile>& given) {
    std::vector<NamedFile> files;
    for (const NamedFile& f : given) {
        if (!f.Path.empty()) files.push_back(f);
    }
#if !defined(_WIN32)
    // Events written to a regular file by the shell's redirection.
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode)) {
        files.push_back({"events (standard output)", "/dev/stdout", true, false});
    }
#endif
    std::vector<std::vector<FilePart>> parts;
    for (const NamedFile& f : files) parts.push_back(PartsOf(f));
    for (size_t o = 0; o < files.size(); ++o) {
        if (!files[o].Output) continue;
        for (size_t other = 0; other < files.size(); ++other) {
            if (other == o) continue;
            for (const FilePart& mine : parts[o]) {
                for (const FilePart& theirs : parts[other]) {
                    // A sibling against a sibling is the same clash as the
                    // files themselves.
                    if (!mine.Suffix.empty() && !theirs.Suffix.empty()) continue;
                    if (!SameFile(mine.Identity, theirs.Identity)) continue;
                    const std::string name =
                        mine.Suffix.empty() ? files[o].Path : files[o].Path + mine.Suffix;
                    return PartName(mine) + " " + name + " would overwrite " + PartName(theirs);
                }
            }
        }
    }
    return {};
}

bool CheckInputFile(const std::string& path, std::string* error) {
    if (path.empty()) {
        *error = "an empty file name";
        return false;
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = path + ": " + KindOf(info.st_mode) + ", not a file";
        return false;
    }
    return true;
}

bool OpenInputFile(const std::string& path, std::ifstream* in, std::string* error) {
    if (!CheckInputFile(path, error)) return false;
    in->open(path, std::ios::binary);
    if (*in) return true;
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
}

void GuardStandardStreams() {
#if !defined(_WIN32)
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", O_RDONLY);
        if (opened != -1 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
#endif
}

}  // namespace quorvel::tools
