/*
 * Runs one program in a forked child and holds its pid and the read end of its output pipe. Start
 * sets both, Read takes output against a deadline, and Wait or Kill reaps the child and sets pid_
 * back to -1. Wait does not drain the pipe, so a child with much output has to be read to its end
 * first, or it blocks on a full pipe until the deadline kills it.
 */
#include "lib/internal/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace tovu {

BoundedChild::~BoundedChild() {
    Kill();
    if (out_ >= 0) { close(out_); }
}

bool BoundedChild::Start(const std::vector<std::string> &argv, bool captureOutput, off_t maxFileBytes) {
    if (argv.empty() || pid_ > 0) { return false; }
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow the strings of argv. The array is built before the fork because
    // allocating is not async-signal-safe.
    for (const std::string &a : argv) { args.push_back(const_cast<char *>(a.c_str())); }
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (captureOutput && pipe2(fds, O_CLOEXEC) != 0) { return false; }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        if (captureOutput) {
            close(fds[0]);
            close(fds[1]);
        }
        return false;
    }
    const pid_t parent = getpid();
    // fork, not posix_spawn: the child needs a death signal and a file-size limit before exec.
    // Only async-signal-safe calls follow in the child.
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no death signal; the changed parent
        // pid reveals it.
        if (getppid() != parent) { _exit(127); }
        // dup2 clears close-on-exec on the copies, so 0, 1 and 2 survive execve while the
        // originals close.
        dup2(null, 0);
        dup2(captureOutput ? fds[1] : null, 1);
        dup2(null, 2);
        if (maxFileBytes > 0) {
            rlimit limit{static_cast<rlim_t>(maxFileBytes), static_cast<rlim_t>(maxFileBytes)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Blocked and ignored signals are inherited through execve, so both are put back to their
        // defaults here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_DFL);
        execve(args[0], args.data(), environ);
        _exit(127);
    }
    close(null);
    // While the parent held a write end, Read would never see the end of the output.
    if (captureOutput) { close(fds[1]); }
    if (pid < 0) {
        if (captureOutput) { close(fds[0]); }
        return false;
    }
    pid_ = pid;
    out_ = captureOutput ? fds[0] : -1;
    return true;
}

ssize_t BoundedChild::Read(void *data, std::size_t size, long deadlineMs) {
    if (out_ < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        long left = deadlineMs - NowMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{out_, POLLIN, 0};
        // The cap keeps the wait within an int; with 150000 ms left, the loop polls for 60000,
        // 60000 and 30000.
        int rc = poll(&p, 1, static_cast<int>(left > 60000 ? 60000 : left));
        if (rc < 0 && errno != EINTR) { return -1; }
        if (rc <= 0) { continue; }
        ssize_t n = read(out_, data, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) { continue; }
        return n;
    }
}

int BoundedChild::Wait(long deadlineMs) {
    if (pid_ <= 0) { return -1; }
    int status = 0;
    for (;;) {
        pid_t rc = waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) { break; }
        if (rc < 0 && errno != EINTR) {
            // The child can no longer be waited for, so its pid is forgotten and Kill cannot hit a
            // reused number.
            pid_ = -1;
            return -1;
        }
        if (NowMs() >= deadlineMs) {
            Kill();
            return -1;
        }
        timespec pause{0, 5 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    pid_ = -1;
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BoundedChild::Kill() {
    if (pid_ <= 0) { return; }
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
}

}  // namespace tovu
