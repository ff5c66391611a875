// The one child runner: what a program gets (arguments, environment, standard input), what the
// caller gets back (output under a cap, standard error, a typed end), and that no program
// outlives its deadline, its size limit or its caller. Every case runs both ways a program
// starts: the plain posix_spawn of the requests and the fork that sets a death signal first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/internal/child_process.h"
#include "lib/internal/clock.h"
#include "support/files.h"

namespace {

using tovu::ChildEnd;
using tovu::ChildOptions;
using tovu::ChildOutcome;

std::vector<std::string> Sh(const std::string &script) { return {"/bin/sh", "-c", script}; }

ChildOptions Options(bool forked, long ms = 10000) {
    ChildOptions o;
    o.deadlineMs = tovu::NowMs() + ms;
    o.dieWithParent = forked;
    o.pipeOutput = true;
    o.captureError = true;
    return o;
}

pid_t PidFrom(const std::string &path) {
    for (int i = 0; i < 200; ++i) {
        std::string text = tovutest::ReadFile(path);
        if (!text.empty() && text.back() == '\n') { return static_cast<pid_t>(std::stol(text)); }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
}

struct RunCase {
    const char *name;
    std::vector<std::string> argv;
    std::vector<std::string> env;  // empty: the caller's environment
    const char *input;             // null: none
    std::size_t inputSize;
    std::uint64_t cap;
    long deadlineMs;
    ChildEnd end;
    int status;
    const char *output;  // null: not looked at
    const char *error;
};

void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

const RunCase kCases[] = {
    {"ExitsWell", Sh("printf out; printf err >&2"), {}, nullptr, 0, 0, 10000, ChildEnd::kOk, 0, "out", "err"},
    {"ExitCode", Sh("exit 3"), {}, nullptr, 0, 0, 10000, ChildEnd::kExitCode, 3, "", ""},
    {"EndedBySignal", Sh("kill -TERM $$"), {}, nullptr, 0, 0, 10000, ChildEnd::kSignal, 128 + SIGTERM, "", ""},
    {"OutlivesItsDeadline", Sh("printf started; sleep 20"), {}, nullptr, 0, 0, 300, ChildEnd::kTimedOut,
     128 + SIGKILL, "started", ""},
    {"WritesBeyondTheCap", {"/usr/bin/yes"}, {}, nullptr, 0, 4096, 10000, ChildEnd::kTooLarge, 128 + SIGKILL,
     nullptr, ""},
    {"OutputUpToTheCapIsTaken", Sh("head -c 4096 /dev/zero | tr '\\0' x"), {}, nullptr, 0, 4096, 10000, ChildEnd::kOk,
     0, nullptr, ""},
    // Text with a zero byte and no line end, as a config or a page may hold.
    {"InputFromMemory", {"/bin/cat"}, {}, "a\0b\nno end", 10, 0, 10000, ChildEnd::kOk, 0, nullptr, ""},
    // Never the caller's own standard input: nothing to wait for.
    {"NoInputIsEmpty", {"/bin/cat"}, {}, nullptr, 0, 0, 10000, ChildEnd::kOk, 0, "", ""},
    {"ArgumentsAsGiven", {"/bin/sh", "-c", "printf '%s|' \"$0\" \"$@\"", "zero", "a b", "", "*", "$HOME"}, {},
     nullptr, 0, 0, 10000, ChildEnd::kOk, 0, "zero|a b||*|$HOME|", ""},
    {"EnvironmentAsGiven", {"/usr/bin/env"}, {"ONLY=1", "TWO=a b"}, nullptr, 0, 0, 10000, ChildEnd::kOk, 0,
     "ONLY=1\nTWO=a b\n", ""},
    {"MissingProgram", {"/nonexistent/program"}, {}, nullptr, 0, 0, 10000, ChildEnd::kSpawnFailed, 127, "", ""},
};

class ChildRuns : public testing::TestWithParam<std::tuple<RunCase, bool>> {};

TEST_P(ChildRuns, EndsAsTheProgramDid) {
    const auto &[c, forked] = GetParam();
    ChildOptions o = Options(forked, c.deadlineMs);
    o.maxOutput = c.cap;
    const std::string input = c.input != nullptr ? std::string(c.input, c.inputSize) : "";
    if (c.input != nullptr) { o.input = &input; }
    std::vector<std::string> env = c.env;
    std::vector<char *> envp;
    for (std::string &e : env) { envp.push_back(e.data()); }
    envp.push_back(nullptr);
    if (!c.env.empty()) { o.envp = envp.data(); }

    std::string output;
    ChildOutcome r = tovu::RunChild(c.argv, o, -1, &output);

    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.Status(), c.status);
    if (c.output != nullptr) { EXPECT_EQ(output, c.output); }
    if (c.input != nullptr) { EXPECT_EQ(output, input); }
    if (c.cap > 0) { EXPECT_LE(output.size(), c.cap); }
    EXPECT_EQ(r.errorText, c.error);
    if (c.end == ChildEnd::kSpawnFailed) { EXPECT_EQ(r.error, ENOENT); }
    // Every program is reaped, whatever became of it.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChildRuns, testing::Combine(testing::ValuesIn(kCases), testing::Bool()),
                         [](const auto &p) {
                             return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "Forked" : "Spawned");
                         });

class ChildStart : public testing::TestWithParam<bool> {};

// A shell's own children are in its process group: the deadline ends them too.
TEST_P(ChildStart, TheDeadlineEndsTheWholeGroup) {
    ChildOptions o = Options(GetParam(), 500);
    ChildOutcome r = tovu::RunChild(Sh("sleep 30 & echo $! > /var/tmp/grandchild; wait"), o);
    EXPECT_EQ(r.end, ChildEnd::kTimedOut);
    pid_t grandchild = PidFrom("/var/tmp/grandchild");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(tovutest::ProcessGoneWithin(grandchild, 5));
}

// The memory files curl's runs keep between children (the thread's spares) by their names in
// /proc/self/fd, with the bytes each holds.
std::vector<std::pair<int, off_t>> Spares(const char *name) {
    std::vector<std::pair<int, off_t>> found;
    for (int fd = 3; fd < 1024; ++fd) {
        char link[256] = {};
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        struct stat st {};
        if (n > 0 && std::string(link).find(name) != std::string::npos && fstat(fd, &st) == 0) {
            found.emplace_back(fd, st.st_size);
        }
    }
    return found;
}

// Children that reuse the input and error files: each reads only its own input and writes only
// its own error text, whatever the one before left (a longer config, a killed run); between
// children the input file holds none of the text (a config holds the password); a number the caller
// closed and opened again for a file of its own is never taken for the spare.
TEST(ChildReuse, EachChildHasOnlyItsOwnInputAndErrorText) {
    auto run = [](const std::string &input, const std::string &script, long ms = 10000) {
        ChildOptions o = Options(false, ms);
        o.reuseFiles = true;
        o.input = &input;
        std::string output;
        ChildOutcome r = tovu::RunChild(Sh(script), o, -1, &output);
        return std::make_pair(r, output);
    };
    // At rest the input file holds no byte of the text before: zeros at most.
    auto noText = [] {
        std::vector<std::pair<int, off_t>> inputs = Spares("memfd:child-input");
        if (inputs.size() != 1u) { return testing::AssertionFailure() << inputs.size() << " input files at rest"; }
        std::string held(static_cast<std::size_t>(inputs[0].second), '\0');
        if (pread(inputs[0].first, held.data(), held.size(), 0) != static_cast<ssize_t>(held.size()) ||
            held.find_first_not_of('\0') != std::string::npos) {
            return testing::AssertionFailure() << "it holds \"" << held << "\"";
        }
        return testing::AssertionSuccess();
    };
    auto [first, out1] = run("user:a-long-password\n", "cat; printf 'a long error text' >&2");
    EXPECT_EQ(out1, "user:a-long-password\n");
    EXPECT_EQ(first.errorText, "a long error text");
    EXPECT_TRUE(noText());
    auto [second, out2] = run("b", "cat; printf x >&2");
    EXPECT_EQ(out2, "b");
    EXPECT_EQ(second.errorText, "x");
    auto [killed, out3] = run("c", "cat; printf 'cut short' >&2; sleep 20", 300);
    EXPECT_EQ(killed.end, ChildEnd::kTimedOut);
    auto [after, out4] = run("d", "cat");
    EXPECT_EQ(out4, "d");
    EXPECT_EQ(after.errorText, "");
    EXPECT_TRUE(noText());
    std::vector<std::pair<int, off_t>> inputs = Spares("memfd:child-input");
    ASSERT_EQ(inputs.size(), 1u);

    // The caller closes the spare's number and opens a file of its own, which gets it.
    const int number = inputs[0].first;
    close(number);
    const int own = open("/var/tmp/own", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_EQ(own, number);
    ASSERT_EQ(write(own, "mine", 4), 4);
    auto [fresh, out5] = run("e", "cat");
    EXPECT_EQ(out5, "e");
    EXPECT_EQ(tovutest::ReadFile("/var/tmp/own"), "mine");
    close(own);
}

// The output streams into the caller's file while it arrives, and the cap holds there too.
TEST_P(ChildStart, OutputGoesToTheCallersFileUnderTheCap) {
    for (const auto &[bytes, cap, end] : {std::tuple{50000, 100000, ChildEnd::kOk},
                                          std::tuple{300000, 100000, ChildEnd::kTooLarge}}) {
        int fd = open("/var/tmp/sink", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ChildOptions o = Options(GetParam());
        o.maxOutput = static_cast<std::uint64_t>(cap);
        ChildOutcome r = tovu::RunChild(Sh("head -c " + std::to_string(bytes) + " /dev/urandom"), o, fd);
        close(fd);
        EXPECT_EQ(r.end, end) << bytes;
        struct stat st {};
        ASSERT_EQ(stat("/var/tmp/sink", &st), 0);
        if (end == ChildEnd::kOk) {
            EXPECT_EQ(st.st_size, bytes);
            EXPECT_EQ(r.outputBytes, static_cast<std::uint64_t>(bytes));
        } else {
            EXPECT_LE(st.st_size, cap);
        }
    }
}

TEST_P(ChildStart, ReadsKeepTheDeadline) {
    tovu::BoundedChild child;
    ASSERT_TRUE(child.Start(Sh("printf a; exec sleep 20"), Options(GetParam(), 400)));
    char buf[16];
    EXPECT_EQ(child.Read(buf, sizeof buf), 1);
    errno = 0;
    EXPECT_EQ(child.Read(buf, sizeof buf), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.Finish().end, ChildEnd::kTimedOut);
}

// A caller (a daemon) may have closed its standard descriptors: the memory file and the pipe
// must not land on them and be lost at exec.
TEST_P(ChildStart, CallerWithoutStandardDescriptors) {
    const bool forked = GetParam();
    pid_t pid = fork();
    if (pid == 0) {
        close(0);
        close(1);
        close(2);
        const std::string input = "through";
        ChildOptions o = Options(forked);
        o.input = &input;
        std::string output;
        ChildOutcome r = tovu::RunChild({"/bin/cat"}, o, -1, &output);
        _exit(r.Ok() && output == input ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(Ways, ChildStart, testing::Bool(),
                         [](const auto &p) { return std::string(p.param ? "Forked" : "Spawned"); });

// No file the program writes outgrows the limit: the write past it ends the program.
TEST(ChildLimits, FileSizeLimit) {
    ChildOptions o = Options(true);
    o.maxFileBytes = 1000;
    ChildOutcome r = tovu::RunChild(Sh("head -c 5000 /dev/zero > /var/tmp/big"), o);
    EXPECT_NE(r.end, ChildEnd::kOk);
    struct stat st {};
    ASSERT_EQ(stat("/var/tmp/big", &st), 0);
    EXPECT_EQ(st.st_size, 1000);
}

// A caller killed mid-run takes its program along.
TEST(ChildLimits, DiesWithItsCaller) {
    std::remove("/var/tmp/orphan");
    pid_t caller = fork();
    if (caller == 0) {
        tovu::BoundedChild child;
        if (!child.Start(Sh("echo $$ > /var/tmp/orphan; exec sleep 30"), Options(true, 60000))) { _exit(1); }
        pause();
        _exit(0);
    }
    pid_t program = PidFrom("/var/tmp/orphan");
    kill(caller, SIGKILL);
    waitpid(caller, nullptr, 0);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(tovutest::ProcessGoneWithin(program, 5));
}

}  // namespace
