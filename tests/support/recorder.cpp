#include "support/recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "support/files.h"

namespace tovutest {

namespace {

constexpr const char *kRecorder = TOVU_SOURCE_DIR "/tests/recorder/record.js";
constexpr const char *kPlaywright = TOVU_SOURCE_DIR "/tests/recorder/node_modules/playwright-core/package.json";

// A JSON string of plain text.
std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') { out += '\\'; }
        out += c;
    }
    return out + "\"";
}

}  // namespace

Outcome RunWithInput(const std::vector<std::string> &argv, const std::string &input, int timeoutSeconds) {
    Outcome r;
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) { return r; }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) { close(fd); }
        std::vector<char *> args;
        for (const auto &a : argv) { args.push_back(const_cast<char *>(a.c_str())); }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(-pid, SIGKILL);
            r.err += "\n(killed after " + std::to_string(timeoutSeconds) + " s)";
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) <= 0) { continue; }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) { continue; }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    kill(-pid, SIGKILL);  // whatever the program left behind (a browser's helpers)
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string RecordSession(const RecordOptions &o) {
    if (!FileExists(TOVU_NODE)) { return "no node at " TOVU_NODE ": install Debian's nodejs and npm"; }
    if (!FileExists(kPlaywright)) {
        return "playwright-core is not installed: the build runs 'npm ci' in tests/recorder (rebuild after removing the "
               "build's recorder.stamp)";
    }
    std::string json = "{\"session\":" + Quoted(o.session) + ",\"url\":" + Quoted(o.url) + ",\"har\":" + Quoted(o.har) +
                       ",\"user\":" + Quoted(o.user) + ",\"password\":" + Quoted(o.password) + ",\"host\":" + Quoted(o.host) +
                       ",\"routerPort\":" + Quoted(o.routerPort) + ",\"hostPort\":" + Quoted(o.hostPort) +
                       ",\"protocol\":" + Quoted(o.protocol) + ",\"name\":" + Quoted(o.name) + "}";
    std::remove(o.har.c_str());
    Outcome r = RunWithInput({TOVU_NODE, kRecorder}, json, 120);
    if (r.rc != 0 || !FileExists(o.har)) { return "the recorder failed (rc " + std::to_string(r.rc) + "): " + r.err; }
    return "";
}

}  // namespace tovutest
