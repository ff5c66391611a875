// Runs one command inside a throwaway copy of the machine: a private root, /tmp, /etc and /var,
// a network of its own with only loopback, and the repository's defaults file installed at
// /etc.defaults/tovuinfo.conf. Directories given with --bind stay writable and keep what the
// command writes there; everything else it writes is gone when it ends, and so is every process
// it started.
//
//   tovu-sandbox [--bind DIR]... [--defaults FILE] -- COMMAND [ARG]...
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "sandbox/sandbox.h"

namespace {

constexpr const char *kHelp =
    "usage: tovu-sandbox [--bind DIR]... [--defaults FILE] -- COMMAND [ARG]...\n"
    "\n"
    "Runs COMMAND in a throwaway copy of this machine, as the tests and the demo do: the real\n"
    "/etc/portforward, /var/lib/portforward, /tmp and network are never touched. Inside, the\n"
    "library's fixed paths are empty, /etc.defaults/tovuinfo.conf is the repository's sample\n"
    "(with the sample database's cipher key) and only 127.0.0.1 is reachable, so simulated\n"
    "routers can listen there. There is no system log inside: give the tools --verbose to see\n"
    "the library's reasons on standard error.\n"
    "\n"
    "Everything COMMAND writes is thrown away when it ends, except below a DIR given with --bind,\n"
    "which is the real folder, writable. The checkout and the build folder stay visible (read\n"
    "only), also below /tmp. Processes COMMAND leaves running are ended with it. Needs root or\n"
    "unprivileged user namespaces.\n"
    "\n"
    "  --bind DIR       keep DIR writable and what is written there\n"
    "  --defaults FILE  install FILE as /etc.defaults/tovuinfo.conf instead of the sample\n"
    "\n"
    "Try it: tovu-sandbox -- /bin/sh   (then follow \"Try it by hand\" in README.md)\n";

constexpr int kGraceMilliseconds = 2000;

int Usage() {
    std::fputs(kHelp, stderr);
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

pid_t gCommand = -1;

void Forward(int sig) {
    if (gCommand > 0) { kill(gCommand, sig); }
}

// The processes whose parent is this one: what the command left, handed to us as their reaper.
std::vector<pid_t> Children() {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) { return found; }
    const pid_t self = getpid();
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') { continue; }
        std::string path = std::string("/proc/") + e->d_name + "/stat";
        FILE *f = std::fopen(path.c_str(), "re");
        if (f == nullptr) { continue; }
        char line[1024] = {};
        bool read = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const char *close = read ? std::strrchr(line, ')') : nullptr;
        char state = 0;
        long ppid = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self && state != 'Z') {
            found.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return found;
}

void Reap() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {}
}

// Ends whatever the command left running: asked first, then told, within a deadline.
void EndLeftovers() {
    timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int round = 0;; ++round) {
        Reap();
        std::vector<pid_t> left = Children();
        if (left.empty()) { return; }
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        int sig = round == 0 ? SIGTERM : elapsed >= kGraceMilliseconds ? SIGKILL : 0;
        for (pid_t p : left) {
            if (sig != 0) { kill(p, sig); }
        }
        if (elapsed >= kGraceMilliseconds + 1000) {
            std::fprintf(stderr, "tovu-sandbox: %zu processes would not end\n", left.size());
            return;
        }
        usleep(20000);
    }
}

}  // namespace

int main(int argc, char **argv) {
    tovutest::SandboxOptions options;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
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

    // The same working directory inside, so that relative paths mean what they meant outside,
    // below /tmp too.
    char cwd[PATH_MAX];
    bool haveCwd = getcwd(cwd, sizeof cwd) != nullptr;
    if (haveCwd) { options.visible.push_back(cwd); }
    std::string command;
    if (std::strchr(argv[i], '/') != nullptr && Absolute(argv[i], &command)) { options.visible.push_back(command); }
    if (!tovutest::EnterSandbox(options)) { return 125; }
    if (haveCwd && chdir(cwd) != 0) { std::fprintf(stderr, "tovu-sandbox: %s: %s\n", cwd, std::strerror(errno)); }

    // Whatever the command starts and leaves behind is handed to this process when its parent
    // ends, so that it can be ended here.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    gCommand = fork();
    if (gCommand < 0) {
        std::fprintf(stderr, "tovu-sandbox: fork: %s\n", std::strerror(errno));
        return 125;
    }
    if (gCommand == 0) {
        execvp(argv[i], argv + i);
        std::fprintf(stderr, "tovu-sandbox: %s: %s\n", argv[i], std::strerror(errno));
        _exit(127);
    }
    // A terminal's ^C reaches the command itself; a signal sent to this process is passed on.
    struct sigaction pass {};
    pass.sa_handler = Forward;
    sigaction(SIGTERM, &pass, nullptr);
    sigaction(SIGHUP, &pass, nullptr);
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    int status = 0;
    while (waitpid(gCommand, &status, 0) < 0 && errno == EINTR) {}
    gCommand = -1;
    EndLeftovers();
    if (WIFEXITED(status)) { return WEXITSTATUS(status); }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 125;
}
