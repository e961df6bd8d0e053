// Runs the quorvel binary the way a user does and hands back its exit code
// and both output streams.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::tools::test {

struct Outcome {
    int Exit = -1;
    std::string Out;
    std::string Err;
    bool TimedOut = false;  // killed after RunSettings::TimeoutSeconds
};

// Where the child's stdout goes: a file the outcome reads back, a full disk,
// nowhere (closed, so that writes fail with EBADF), or a file under a
// file-size limit of 4 KiB for the whole process (ulimit -f).
enum class StdoutTo { File, FullDisk, Closed, FileSizeLimited };

struct RunSettings {
    StdoutTo Stdout = StdoutTo::File;
    int TimeoutSeconds = 0;  // 0: wait as long as it takes
};

// A directory of its own for each test's files, removed at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(File(name), std::ios::binary) << text;
        return File(name);
    }

private:
    std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

#if defined(QUORVEL_SOURCE_DIR)
// A recorded log of the fixtures (QUORVEL_FIXTURES, or shared/fixtures beside
// the source tree); empty when it is not there.
inline std::string FixturePath(const std::string& relative) {
    std::filesystem::path dir;
    if (const char* named = std::getenv("QUORVEL_FIXTURES"); named && *named) {
        dir = named;
    } else {
        dir = std::filesystem::path(QUORVEL_SOURCE_DIR) / ".." / "shared" / "fixtures";
    }
    const std::filesystem::path file = dir / relative;
    return std::filesystem::exists(file) ? file.string() : std::string();
}
#endif

// Arguments are passed without a shell: each reaches quorvel as it is.
inline Outcome RunQuorvel(const std::vector<std::string>& args, const RunSettings& settings = {}) {
    ScratchDir dir;
    const std::string out = dir.File("stdout"), err = dir.File("stderr");
    const pid_t child = fork();
    if (child == 0) {
        std::freopen(err.c_str(), "w", stderr);
        if (settings.Stdout == StdoutTo::File || settings.Stdout == StdoutTo::FileSizeLimited) {
            std::freopen(out.c_str(), "w", stdout);
        }
        if (settings.Stdout == StdoutTo::FileSizeLimited) {
            const rlimit size{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &size);
        }
        if (settings.Stdout == StdoutTo::FullDisk) std::freopen("/dev/full", "w", stdout);
        if (settings.Stdout == StdoutTo::Closed) close(STDOUT_FILENO);
        std::vector<char*> argv;
        std::string binary = QUORVEL_BINARY;
        argv.push_back(binary.data());
        std::vector<std::string> copies = args;
        for (std::string& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    Outcome o;
    if (settings.TimeoutSeconds == 0) {
        waitpid(child, &status, 0);
    } else {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(settings.TimeoutSeconds);
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                o.TimedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    o.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.Out = ReadFile(out);
    o.Err = ReadFile(err);
    return o;
}

inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

// The model of a report as its page carries it; null when there is none.
inline nlohmann::json PageData(const std::string& path) {
    const std::string html = ReadFile(path);
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const size_t begin = html.find(open);
    if (begin == std::string::npos) return nullptr;
    const size_t from = begin + open.size();
    return nlohmann::json::parse(html.substr(from, html.find("</script>", from) - from));
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace quorvel::tools::test
