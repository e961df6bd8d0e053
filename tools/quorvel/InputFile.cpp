#include "tools/quorvel/InputFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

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
