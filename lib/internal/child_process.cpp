#include "lib/internal/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "lib/internal/clock.h"

extern char **environ;

namespace tovu {

namespace {

constexpr int kMaxPollMs = 60000;

void CloseFd(int *fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// A descriptor handed to the child must not sit on 0, 1 or 2 already (a caller may have closed
// its own): the child's dup2 onto another of them would overwrite it, onto itself would leave it
// close-on-exec. Costs nothing in the usual case.
int AboveStandard(int fd) {
    if (fd < 0 || fd > 2) { return fd; }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// An anonymous file holding text, its offset at the start: nobody else can open it by a name.
int MemoryFile(const char *name, const std::string *text) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) { fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }
    fd = AboveStandard(fd);
    if (fd < 0 || text == nullptr || text->empty()) { return fd; }
    std::size_t done = 0;
    while (done < text->size()) {
        ssize_t n = pwrite(fd, text->data() + done, text->size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) { continue; }
        if (n <= 0) {
            close(fd);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

// What the program reads on its standard input: a pipe that already holds all of text when text
// fits what any pipe holds (written whole at once, and closed, before the program starts), else
// a memory file.
int InputFile(const std::string *text) {
    if (text == nullptr || text->size() > PIPE_BUF) { return MemoryFile("child-input", text); }
    int fds[2] = {-1, -1};
    if (pipe2(fds, O_CLOEXEC) != 0) { return MemoryFile("child-input", text); }
    ssize_t n = 0;
    while (!text->empty() && (n = write(fds[1], text->data(), text->size())) < 0 && errno == EINTR) {}
    close(fds[1]);
    if (!text->empty() && n != static_cast<ssize_t>(text->size())) {
        close(fds[0]);
        return -1;
    }
    return AboveStandard(fds[0]);
}

// The thread's input and error files at rest (reuseFiles): made once, emptied after each
// child. The error file appends, so that each child's text starts at 0 once it is emptied. A
// forked copy of the caller drops the inherited ones: their open files are the parent's own.
// Each is known by its file too: a caller that closed it (and got the number back for a file of
// its own) finds its file left alone, and the spare is forgotten.
struct Spare {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};
thread_local Spare tSpareInput;
thread_local Spare tSpareError;

void DropSpares() {
    for (Spare *spare : {&tSpareInput, &tSpareError}) {
        if (spare->fd >= 0) { close(spare->fd); }
        spare->fd = -1;
    }
}

// The spare when it is still ours (*known: its file is the one remembered; *size its length),
// else a new file.
int TakeSpare(Spare *spare, const char *name, int flags, bool *known, off_t *size = nullptr) {
    static const bool registered = pthread_atfork(nullptr, nullptr, DropSpares) == 0;
    const int kept = spare->fd;
    spare->fd = -1;
    struct stat st {};
    *known = kept >= 0 && registered && fstat(kept, &st) == 0 && st.st_dev == spare->dev && st.st_ino == spare->ino;
    if (size != nullptr) { *size = *known ? st.st_size : 0; }
    if (*known) { return kept; }
    int fd = MemoryFile(name, nullptr);
    if (fd >= 0 && flags != 0 && fcntl(fd, F_SETFL, flags) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The reused input file holding text, read from its start: written over the zeros the last
// child's text left, cut only where the text is shorter, so that the file keeps its page from
// one child to the next (freeing it and taking a new one costs more than the writes).
int ReusedInputFile(const std::string &text, bool *known) {
    off_t size = 0;
    int fd = TakeSpare(&tSpareInput, "child-input", 0, known, &size);
    if (fd < 0) { return -1; }
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) { continue; }
        if (n <= 0) { break; }
        done += static_cast<std::size_t>(n);
    }
    const off_t length = static_cast<off_t>(text.size());
    if (done != text.size() || (size > length && ftruncate(fd, length) != 0) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Written over with zeros in place: its page stays for the next text. A long text's pages are
// given back instead.
bool Wipe(int fd, std::size_t length) {
    static const char kZeros[4096] = {};
    if (length > 16 * sizeof kZeros) { return ftruncate(fd, 0) == 0; }
    std::size_t done = 0;
    while (done < length) {
        std::size_t part = length - done < sizeof kZeros ? length - done : sizeof kZeros;
        ssize_t n = pwrite(fd, kZeros, part, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) { continue; }
        if (n <= 0) { return false; }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Back at rest once the program ended (emptied: true once what it held, which may be a
// password, is gone); closed when there is one at rest already or it could not be emptied.
void GiveBack(Spare *spare, int *fd, bool emptied, bool known) {
    struct stat st {};
    if (*fd >= 0 && spare->fd < 0 && emptied) {
        if (known) {
            spare->fd = *fd;
            *fd = -1;
        } else if (fstat(*fd, &st) == 0) {
            *spare = Spare{*fd, st.st_dev, st.st_ino};
            *fd = -1;
        }
    }
    CloseFd(fd);
}

struct Plumbing {
    int in = -1;   // standard input, or -1 for /dev/null
    int out = -1;  // write end of the output pipe, or -1 for /dev/null
    int err = -1;  // standard error's memory file, or -1 for /dev/null
};

// How a child gets its descriptors and signals, made for one set of descriptors and kept: a
// caller's next child usually gets the same numbers, and building it again asks the system for
// the descriptor limit twice per descriptor.
struct SpawnSetup {
    bool made = false;
    int in = -2, out = -2, err = -2;
    bool ownGroup = false;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    ~SpawnSetup() { Unmake(); }
    void Unmake() {
        if (!made) { return; }
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        made = false;
    }
    bool Fits(const Plumbing &p, bool group) const {
        return made && in == p.in && out == p.out && err == p.err && ownGroup == group;
    }
    int Make(const Plumbing &p, bool group);
};

int SpawnSetup::Make(const Plumbing &p, bool group) {
    Unmake();
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) { return rc; }
    if ((rc = posix_spawnattr_init(&attr)) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    made = true;
    sigset_t none, pipeSignal;
    sigemptyset(&none);
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (group ? POSIX_SPAWN_SETPGROUP : 0);
    rc = p.in >= 0 ? posix_spawn_file_actions_adddup2(&actions, p.in, 0)
                   : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
        rc = p.out >= 0 ? posix_spawn_file_actions_adddup2(&actions, p.out, 1)
                        : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) {
        rc = p.err >= 0 ? posix_spawn_file_actions_adddup2(&actions, p.err, 2)
                        : posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) { rc = posix_spawnattr_setflags(&attr, flags); }
    if (rc == 0) { rc = posix_spawnattr_setsigmask(&attr, &none); }
    if (rc == 0) { rc = posix_spawnattr_setsigdefault(&attr, &pipeSignal); }
    if (rc == 0 && group) { rc = posix_spawnattr_setpgroup(&attr, 0); }
    if (rc != 0) {
        Unmake();
        return rc;
    }
    in = p.in;
    out = p.out;
    err = p.err;
    ownGroup = group;
    return 0;
}

pid_t Spawn(const char *const *argv, char *const *envp, const Plumbing &p, bool ownGroup, int *error) {
    thread_local SpawnSetup setup;
    if (!setup.Fits(p, ownGroup) && (*error = setup.Make(p, ownGroup)) != 0) { return -1; }
    pid_t pid = -1;
    *error = posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, const_cast<char *const *>(argv), envp);
    return *error == 0 ? pid : -1;
}

// In the child between fork and exec: async-signal-safe calls only. exec's errno goes back
// through report, which closes by itself when exec succeeds.
[[noreturn]] void ExecChild(const char *const *argv, char *const *envp, const Plumbing &p, const ChildOptions &o,
                            pid_t parent, int report) {
    if (o.dieWithParent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) { _exit(127); }  // the parent is gone already
    }
    if (o.ownGroup) { setpgid(0, 0); }
    int null = (p.in < 0 || p.out < 0 || p.err < 0) ? open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
    if (null >= 0 && null < 3) { null = fcntl(null, F_DUPFD_CLOEXEC, 3); }
    const int sources[3] = {p.in >= 0 ? p.in : null, p.out >= 0 ? p.out : null, p.err >= 0 ? p.err : null};
    for (int target = 0; target < 3; ++target) {
        if (sources[target] < 0 || dup2(sources[target], target) < 0) {
            int e = errno != 0 ? errno : EBADF;
            (void)!write(report, &e, sizeof e);
            _exit(127);
        }
    }
    if (o.maxFileBytes > 0) {
        rlimit limit{static_cast<rlim_t>(o.maxFileBytes), static_cast<rlim_t>(o.maxFileBytes)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGXFSZ, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], const_cast<char *const *>(argv), envp);
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
}

pid_t ForkExec(const char *const *argv, char *const *envp, const Plumbing &p, const ChildOptions &o, int *error) {
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = errno;
        return -1;
    }
    report[1] = AboveStandard(report[1]);
    const pid_t parent = getpid();
    pid_t pid = report[1] < 0 ? -1 : fork();
    if (pid == 0) { ExecChild(argv, envp, p, o, parent, report[1]); }
    *error = pid < 0 ? errno : 0;
    CloseFd(&report[1]);
    // Set from both sides, so a kill of the group never misses a child that has not run yet.
    if (pid > 0 && o.ownGroup) { setpgid(pid, pid); }
    int childError = 0;
    ssize_t n = 0;
    while (pid > 0 && (n = read(report[0], &childError, sizeof childError)) < 0 && errno == EINTR) {}
    close(report[0]);
    if (pid > 0 && n == static_cast<ssize_t>(sizeof childError)) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        *error = childError;
        return -1;
    }
    return pid;
}

// Waits for pid until deadlineMs. True with *status once it ended (status -1 when someone else
// reaped it: a caller that ignores SIGCHLD); false when the deadline came first.
bool WaitUntil(pid_t pid, long deadlineMs, int *status) {
    auto done = [&](bool *ended) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) {
            *ended = true;
        } else if (r < 0 && errno != EINTR) {
            *status = -1;
            *ended = true;
        }
        return *ended;
    };
    bool ended = false;
    if (done(&ended)) { return true; }
    // Most programs are a moment from their end when their output ends: let them finish first.
    sched_yield();
    if (done(&ended)) { return true; }
    // A pidfd wakes the wait the moment the program ends; without one (an old kernel), short naps.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        long left = deadlineMs - NowMs();
        if (left <= 0) { break; }
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            (void)poll(&p, 1, static_cast<int>(left < kMaxPollMs ? left : kMaxPollMs));
        } else {
            timespec nap{0, (left < 5 ? left : 5) * 1000000L};
            nanosleep(&nap, nullptr);
        }
        if (done(&ended)) { break; }
    }
    if (pidfd >= 0) { close(pidfd); }
    return ended;
}

}  // namespace

int ChildOutcome::Status() const {
    switch (end) {
    case ChildEnd::kOk: return 0;
    case ChildEnd::kExitCode: return exitCode;
    case ChildEnd::kSignal: return 128 + signal;
    case ChildEnd::kTimedOut:
    case ChildEnd::kTooLarge: return 128 + SIGKILL;
    case ChildEnd::kSpawnFailed: return 127;
    }
    return -1;
}

BoundedChild::~BoundedChild() {
    Kill();
    CloseFd(&out_);
    CloseFd(&err_);
    CloseFd(&in_);
}

bool BoundedChild::Start(const std::vector<std::string> &argv, const ChildOptions &options) {
    std::vector<const char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) { args.push_back(a.c_str()); }
    args.push_back(nullptr);
    return Start(args.data(), options);
}

bool BoundedChild::Start(const char *const *argv, const ChildOptions &o) {
    outcome_ = ChildOutcome{};
    timedOut_ = tooLarge_ = false;
    if (pid_ > 0 || argv == nullptr || argv[0] == nullptr) {
        outcome_.error = pid_ > 0 ? EBUSY : EINVAL;
        return false;
    }
    deadlineMs_ = o.deadlineMs;
    maxOutput_ = o.maxOutput;
    ownGroup_ = o.ownGroup;
    Plumbing p;
    int pipeFds[2] = {-1, -1};
    bool ready = true;
    reuse_ = o.reuseFiles;
    if (o.input != nullptr && reuse_) {
        ready = (p.in = in_ = ReusedInputFile(*o.input, &inKnown_)) >= 0;
        inBytes_ = o.input->size();
    } else if (o.input != nullptr) {
        ready = (p.in = InputFile(o.input)) >= 0;
    }
    if (ready && o.captureError) {
        ready = (err_ = reuse_ ? TakeSpare(&tSpareError, "child-error", O_APPEND, &errKnown_)
                               : MemoryFile("child-error", nullptr)) >= 0;
    }
    if (ready && o.pipeOutput) {
        ready = pipe2(pipeFds, O_CLOEXEC) == 0;
        pipeFds[0] = AboveStandard(pipeFds[0]);
        p.out = pipeFds[1] = AboveStandard(pipeFds[1]);
        ready = ready && pipeFds[0] >= 0 && pipeFds[1] >= 0;
    }
    p.err = err_;
    int error = ready ? 0 : errno;
    char *const *envp = o.envp != nullptr ? o.envp : environ;
    pid_t pid = -1;
    if (ready) {
        pid = (o.dieWithParent || o.maxFileBytes > 0) ? ForkExec(argv, envp, p, o, &error)
                                                       : Spawn(argv, envp, p, o.ownGroup, &error);
    }
    if (in_ < 0) { CloseFd(&p.in); }
    CloseFd(&pipeFds[1]);
    if (pid < 0) {
        CloseFd(&in_);
        CloseFd(&pipeFds[0]);
        CloseFd(&err_);
        outcome_.error = error != 0 ? error : EIO;
        return false;
    }
    pid_ = pid;
    out_ = pipeFds[0];
    return true;
}

ssize_t BoundedChild::Read(void *data, std::size_t size) {
    if (out_ < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        long left = deadlineMs_ - NowMs();
        if (left <= 0) {
            timedOut_ = true;
            Kill();
            errno = ETIMEDOUT;
            return -1;
        }
        pollfd p{out_, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left < kMaxPollMs ? left : kMaxPollMs));
        if (rc < 0 && errno != EINTR) { return -1; }
        if (rc <= 0) { continue; }
        ssize_t n = read(out_, data, size);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) { continue; }
        if (n > 0) {
            outcome_.outputBytes += static_cast<std::uint64_t>(n);
            if (maxOutput_ > 0 && outcome_.outputBytes > maxOutput_) {
                tooLarge_ = true;
                Kill();
                errno = EFBIG;
                return -1;
            }
        }
        return n;
    }
}

ChildOutcome BoundedChild::CopyOutput(int sink, std::string *capture) {
    char block[65536];
    int writeError = 0;
    for (;;) {
        ssize_t n = Read(block, sizeof block);
        if (n <= 0) { break; }
        if (capture != nullptr) { capture->append(block, static_cast<std::size_t>(n)); }
        for (ssize_t done = 0; sink >= 0 && writeError == 0 && done < n;) {
            ssize_t w = write(sink, block + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) { continue; }
            if (w <= 0) {
                writeError = w < 0 ? errno : EIO;
                break;
            }
            done += w;
        }
    }
    ChildOutcome outcome = Finish();
    if (outcome.error == 0) { outcome.error = writeError; }
    return outcome;
}

ChildOutcome BoundedChild::Finish() {
    CloseFd(&out_);
    if (pid_ > 0) {
        int status = 0;
        if (WaitUntil(pid_, deadlineMs_, &status)) {
            Reaped(status);
        } else {
            timedOut_ = true;
            Kill();
        }
    }
    if (timedOut_) {
        outcome_.end = ChildEnd::kTimedOut;
    } else if (tooLarge_) {
        outcome_.end = ChildEnd::kTooLarge;
    }
    if (err_ >= 0) {
        outcome_.errorText.clear();
        char block[4096];
        ssize_t n = 0;
        while (outcome_.errorText.size() < kMaxErrorText &&
               (n = pread(err_, block, sizeof block, static_cast<off_t>(outcome_.errorText.size()))) != 0) {
            if (n < 0 && errno == EINTR) { continue; }
            if (n < 0) { break; }
            outcome_.errorText.append(block, static_cast<std::size_t>(n));
        }
        if (outcome_.errorText.size() > kMaxErrorText) { outcome_.errorText.resize(kMaxErrorText); }
        // Reaped by now: nothing of the program's writes to it any more.
        if (reuse_ && pid_ <= 0) {
            const bool holdsBytes = !outcome_.errorText.empty() || n < 0;
            GiveBack(&tSpareError, &err_, !holdsBytes || ftruncate(err_, 0) == 0, errKnown_);
        } else {
            CloseFd(&err_);
        }
    }
    if (in_ >= 0 && pid_ <= 0) {
        GiveBack(&tSpareInput, &in_, Wipe(in_, inBytes_), inKnown_);
    } else {
        CloseFd(&in_);
    }
    return outcome_;
}

void BoundedChild::Reaped(int status) {
    pid_ = -1;
    if (status == -1) {
        outcome_.end = ChildEnd::kExitCode;
        outcome_.exitCode = -1;
    } else if (WIFEXITED(status)) {
        outcome_.exitCode = WEXITSTATUS(status);
        outcome_.end = outcome_.exitCode == 0 ? ChildEnd::kOk : ChildEnd::kExitCode;
    } else {
        outcome_.end = ChildEnd::kSignal;
        outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
}

// SIGKILL to the program (and its group), then the reap; SIGKILL cannot be held off, so the
// wait is short.
void BoundedChild::Kill() {
    if (pid_ <= 0) { return; }
    if (!ownGroup_ || kill(-pid_, SIGKILL) != 0) { kill(pid_, SIGKILL); }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {}
    Reaped(r == pid_ ? status : -1);
}

ChildOutcome RunChild(const std::vector<std::string> &argv, const ChildOptions &options, int sink,
                      std::string *capture) {
    BoundedChild child;
    if (!child.Start(argv, options)) { return child.Finish(); }
    return options.pipeOutput ? child.CopyOutput(sink, capture) : child.Finish();
}

}  // namespace tovu
