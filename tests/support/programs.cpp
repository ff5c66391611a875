/*
 * Starts programs by fork and execv and turns their end into one status number. RunProgram feeds
 * and collects through memory files, StartProgram leaves a child running for WaitProgram to reap,
 * and RunOnTerminal plays a dialogue over a pseudo-terminal. All three ways of waiting end in
 * Reap, which kills a child that is past its deadline.
 */
#include "support/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace tovutest {

namespace {

using Clock = std::chrono::steady_clock;

// A program killed by SIGKILL, signal 9, gives 137.
int StatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// No PATH search is made, so argv[0] must be a path. On failure _exit leaves with 127 without
// running the exit handlers or flushing the buffers inherited from the test.
[[noreturn]] void Exec(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const auto &a : argv) { args.push_back(const_cast<char *>(a.c_str())); }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

std::string Contents(int fd) {
    std::string text;
    char buf[65536];
    ssize_t n;
    // The child wrote through the same file offset, which now stands at the end.
    if (lseek(fd, 0, SEEK_SET) != 0) { return text; }
    while ((n = read(fd, buf, sizeof buf)) > 0) { text.append(buf, static_cast<std::size_t>(n)); }
    return text;
}

// Waits for pid until the deadline, then kills it; its status as rc.
int Reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) { return StatusOf(status); }
        if (r < 0) { return -1; }
        // Checked only after waitpid, so a child that has already ended keeps its own status even
        // when the deadline is past.
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return StatusOf(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

void PrintTo(const ProgramResult &r, std::ostream *os) {
    *os << "rc " << r.rc << " after " << r.seconds << " s\nstdout:\n" << r.out << "stderr:\n" << r.err;
}

ProgramResult RunProgram(const std::vector<std::string> &argv, const ProgramOptions &o) {
    ProgramResult r;
    const auto start = Clock::now();
    // Memory files, unlike pipes, never fill up and block a child whose output is read only after
    // it ends.
    int in = memfd_create("test-input", MFD_CLOEXEC);
    int out = memfd_create("test-output", MFD_CLOEXEC);
    int err = o.mergeError ? out : memfd_create("test-error", MFD_CLOEXEC);
    if (in < 0 || out < 0 || err < 0 || write(in, o.input.data(), o.input.size()) != static_cast<ssize_t>(o.input.size()) ||
        lseek(in, 0, SEEK_SET) != 0) {
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (o.noTerminal) {
            setsid();
        } else if (o.endLeftovers) {
            setpgid(0, 0);
        }
        // The copies made by dup2 stay open across exec, while the originals close themselves.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!o.dir.empty() && chdir(o.dir.c_str()) != 0) { _exit(126); }
        // putenv keeps the pointer rather than a copy; the strings in o.env last until exec.
        for (const auto &e : o.env) { putenv(const_cast<char *>(e.c_str())); }
        Exec(argv);
    }
    if (pid > 0) {
        if (o.endLeftovers) { setpgid(pid, pid); }  // the group exists before anything is started in it
        r.rc = Reap(pid, start + std::chrono::seconds(o.timeoutSeconds));
        // A negative id addresses the whole group, which outlives its reaped leader as long as
        // members remain.
        if (o.endLeftovers) { kill(-pid, SIGKILL); }
    }
    r.out = Contents(out);
    if (!o.mergeError) { r.err = Contents(err); }
    close(in);
    close(out);
    if (!o.mergeError) { close(err); }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

pid_t StartProgram(const std::vector<std::string> &argv, const std::string &outputFile) {
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl; this catches one that died
        // between fork and that call.
        if (getppid() != parent) { _exit(126); }
        int null = open("/dev/null", O_RDONLY);
        if (null < 0) { _exit(126); }
        dup2(null, 0);
        if (!outputFile.empty()) {
            int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) { _exit(126); }
            dup2(fd, 1);
            dup2(fd, 2);
        }
        Exec(argv);
    }
    return pid;
}

int WaitProgram(pid_t pid, int timeoutSeconds) {
    // A failed StartProgram can be passed on as it is: it gives -1.
    return pid > 0 ? Reap(pid, Clock::now() + std::chrono::seconds(timeoutSeconds)) : -1;
}

ProgramResult RunOnTerminal(const std::vector<std::string> &argv, const std::vector<TerminalAnswer> &answers,
                            int timeoutSeconds) {
    ProgramResult r;
    const auto start = Clock::now();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) { return r; }
    if (pid == 0) { Exec(argv); }
    const auto deadline = start + std::chrono::seconds(timeoutSeconds);
    std::size_t answered = 0;
    // Where the search for the next prompt begins. Moving it past each match means that two equal
    // prompts need two appearances, and searching the collected text finds a prompt split between
    // reads.
    std::size_t seen = 0;
    bool closed = false;
    while (!closed && Clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        // The short timeout lets the loop look at the deadline while the program is silent.
        if (poll(&p, 1, 100) <= 0) { continue; }
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) {
            closed = true;  // the program closed its terminal: it is ending
            break;
        }
        r.out.append(buf, static_cast<std::size_t>(n));
        // One read may bring several prompts, so answers go out until the next prompt is not there
        // yet.
        while (answered < answers.size()) {
            std::size_t at = r.out.find(answers[answered].prompt, seen);
            if (at == std::string::npos) { break; }
            seen = at + answers[answered].prompt.size();
            std::string reply = answers[answered].reply + (answers[answered].enter ? "\n" : "");
            ++answered;
            if (write(master, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) { break; }
        }
    }
    termios modes {};
    // The modes are read through the master, so this must come before it is closed.
    if (tcgetattr(master, &modes) == 0) { r.localModes = modes.c_lflag; }
    close(master);
    // A program that closed its terminal gets a moment to end; one that outlived the deadline
    // is killed.
    r.rc = Reap(pid, closed ? Clock::now() + std::chrono::seconds(10) : Clock::now());
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return r;
}

}  // namespace tovutest
