// Programs started with fork and exec, never through a shell.
//
// The start is posix_spawn, the C library's vfork-style fork and exec: a plain fork copies the
// page tables of the whole caller for each request, and the caller may hold large job lists.
// Should posix_spawn refuse (a program that cannot be run, no process to be had), the start is
// made again with fork and exec, which gives those cases their documented results.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <tovu/core.h>

#include "core_internal.h"

extern char **environ;

namespace {

std::mutex gMutex;
std::unordered_map<FILE *, pid_t> gChildren;  // streams of TLIBCPopenv and their processes

int StatusOf(int status) {
    if (WIFEXITED(status)) { return WEXITSTATUS(status); }
    if (WIFSIGNALED(status)) { return 128 + WTERMSIG(status); }
    return -1;
}

int Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            CORE_ERR(TLIBC_ERR_IO);
            return -1;
        }
    }
    return StatusOf(status);
}

void RedirectToNull(int target, int flags) {
    int fd = open("/dev/null", flags | O_CLOEXEC);
    if (fd >= 0 && fd != target) {
        dup2(fd, target);
        close(fd);
    }
}

// In the child: the default signal dispositions a fresh program expects, then exec.
[[noreturn]] void ExecChild(const char *program, char *const argv[]) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execv(program, argv);
    _exit(127);
}

// The same start through posix_spawn: no signal blocked, SIGPIPE at its default, the given
// descriptor on standard output (or /dev/null) and /dev/null on standard error; standard input
// is /dev/null too, or the caller's when keepInput. Returns the child, or -1 when posix_spawn
// refused.
pid_t Spawn(const char *program, char *const argv[], int output, bool keepInput) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) { return -1; }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        posix_spawnattr_destroy(&attr);
        return -1;
    }
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    bool ready = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0 &&
                 posix_spawnattr_setsigmask(&attr, &none) == 0 && posix_spawnattr_setsigdefault(&attr, &pipe) == 0 &&
                 (keepInput || posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0) &&
                 (output >= 0 ? posix_spawn_file_actions_adddup2(&actions, output, 1) == 0
                              : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0) &&
                 posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0;
    pid_t pid = -1;
    if (ready && posix_spawn(&pid, program, &actions, &attr, argv, environ) != 0) { pid = -1; }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

}  // namespace

extern "C" {

TOVU_CORE_API int TLIBCExecv(const char *szProgram, char *const argv[], int nFlags) {
    (void)nFlags;
    if (szProgram == nullptr || argv == nullptr || argv[0] == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    pid_t pid = Spawn(szProgram, argv, -1, false);
    if (pid < 0) { pid = fork(); }
    if (pid < 0) {
        CORE_ERR(TLIBC_ERR_IO);
        return -1;
    }
    if (pid == 0) {
        RedirectToNull(0, O_RDONLY);
        RedirectToNull(1, O_WRONLY);
        RedirectToNull(2, O_WRONLY);
        ExecChild(szProgram, argv);
    }
    return Reap(pid);
}

TOVU_CORE_API int TLIBCExecl(const char *szProgram, int nOption, ...) {
    (void)nOption;
    if (szProgram == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(szProgram));
    va_list ap;
    va_start(ap, nOption);
    for (char *arg = va_arg(ap, char *); arg != nullptr; arg = va_arg(ap, char *)) { argv.push_back(arg); }
    va_end(ap);
    argv.push_back(nullptr);
    return TLIBCExecv(szProgram, argv.data(), 1);
}

TOVU_CORE_API FILE *TLIBCPopenv(const char *szProgram, const char *szMode, char *const argv[]) {
    if (szProgram == nullptr || argv == nullptr || argv[0] == nullptr || szMode == nullptr ||
        std::strcmp(szMode, "r") != 0) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        CORE_ERR(TLIBC_ERR_IO);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(gMutex);
    pid_t pid = Spawn(szProgram, argv, fds[1], true);
    if (pid < 0) { pid = fork(); }
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        CORE_ERR(TLIBC_ERR_IO);
        return nullptr;
    }
    if (pid == 0) {
        dup2(fds[1], 1);  // dup2 clears close-on-exec on the copy
        RedirectToNull(2, O_WRONLY);
        ExecChild(szProgram, argv);
    }
    close(fds[1]);
    FILE *stream = fdopen(fds[0], "r");
    if (stream == nullptr) {
        close(fds[0]);
        Reap(pid);
        CORE_ERR(TLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    gChildren[stream] = pid;
    return stream;
}

TOVU_CORE_API int TLIBCPclose(FILE *pStream) {
    if (pStream == nullptr) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto it = gChildren.find(pStream);
        if (it != gChildren.end()) {
            pid = it->second;
            gChildren.erase(it);
        }
    }
    std::fclose(pStream);
    if (pid < 0) {
        CORE_ERR(TLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return Reap(pid);
}

}  // extern "C"
