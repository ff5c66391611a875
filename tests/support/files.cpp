#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/programs.h"

namespace tovutest {

void WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    std::error_code ec;
    std::filesystem::path p(path);
    if (p.has_parent_path()) { std::filesystem::create_directories(p.parent_path(), ec); }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so the check below also catches a write that fails late, such as
    // on a full disk.
    out.close();
    if (!out) {
        std::fprintf(stderr, "WriteFile %s failed\n", path.c_str());
        std::abort();
    }
    // Set separately so that neither the umask nor an existing file's mode decides the result.
    chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

int Run(const std::vector<std::string> &argv, std::string *output) {
    ProgramResult r = RunProgram(argv);
    if (output != nullptr) { *output = r.out; }
    return r.rc;
}

bool ProcessGoneWithin(pid_t pid, int seconds) {
    for (int i = 0; i <= seconds * 20; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) { return true; }
        std::size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') { return true; }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace tovutest
