// Runs one command inside a throwaway copy of the machine: a private root, /tmp, /etc and /var,
// a network of its own with only loopback, and the repository's defaults file installed at
// /etc.defaults/tovuinfo.conf. Directories given with --bind stay writable and keep what the
// command writes there; everything else it writes is gone when it ends.
//
//   tovu-sandbox [--bind DIR]... [--defaults FILE] -- COMMAND [ARG]...
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: tovu-sandbox [--bind DIR]... [--defaults FILE] -- COMMAND [ARG]...\n");
    return 2;
}

// Binds and the defaults file are named from outside, so they must not depend on the working
// directory that the chroot takes away.
bool Absolute(const char *path, std::string *out) {
    char resolved[PATH_MAX];
    if (realpath(path, resolved) == nullptr) {
        std::fprintf(stderr, "tovu-sandbox: %s: %s\n", path, std::strerror(errno));
        return false;
    }
    *out = resolved;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    tovutest::SandboxOptions options;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if ((arg == "--bind" || arg == "--defaults") && i + 1 < argc) {
            std::string path;
            if (!Absolute(argv[++i], &path)) { return 2; }
            if (arg == "--bind") {
                options.writableBinds.push_back(path);
            } else {
                options.defaultsFile = path;
            }
            continue;
        }
        return Usage();
    }
    if (i >= argc) { return Usage(); }

    // The same working directory inside, so that relative paths mean what they meant outside
    // (except below /tmp, which starts empty).
    char cwd[PATH_MAX];
    bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
    if (!tovutest::EnterSandbox(options)) { return 125; }
    if (haveCwd && chdir(cwd) != 0) { std::fprintf(stderr, "tovu-sandbox: %s: %s\n", cwd, std::strerror(errno)); }
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "tovu-sandbox: %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}
