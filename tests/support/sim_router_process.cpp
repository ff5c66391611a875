/*
 * Runs the simulated router as a child process and reads its state back over HTTP. Start turns the
 * options into command line arguments, launches the script and polls a ready file; Stop ends the
 * child and can be called repeatedly. The address and port kept by Start are what the debug page
 * readers connect to, so they need a running router. Each reader fetches its page anew and splits
 * it into lines.
 */
#include "support/sim_router_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/files.h"
#include "support/programs.h"

namespace tovutest {

namespace {

constexpr const char *kScript = TOVU_SOURCE_DIR "/tests/sim_router/sim_router.py";

}  // namespace

// A final line feed adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) { end = text.size(); }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

SimRouter::~SimRouter() { Stop(); }

bool SimRouter::Start(const SimRouterOptions &options) {
    // One object owns at most one child, so a second Start replaces the first router.
    Stop();
    address_ = options.address;
    port_ = options.port;
    std::string base = "/var/tmp/sim-router-" + options.address + "-" + std::to_string(options.port);
    std::string ready = base + ".ready";
    // A ready file from an earlier run on this address and port would end the wait below before
    // the new child is up.
    std::remove(ready.c_str());
    std::vector<std::string> argv = {"/usr/bin/python3", kScript, "--personality", options.personality,
                                     "--address", options.address, "--port", std::to_string(options.port),
                                     "--user", options.user, "--password", options.password,
                                     "--ready-file", ready};
    if (!options.state.empty()) {
        WriteFile(base + ".json", options.state);
        argv.insert(argv.end(), {"--state", base + ".json"});
    }
    if (options.errorPages) { argv.insert(argv.end(), {"--fail", "error"}); }
    const std::string drop = std::to_string(options.dropAdd);
    // Zero means the option is left out, and the script's own behaviour applies.
    if (options.dropAdd > 0) { argv.insert(argv.end(), {"--drop-add", drop}); }
    const std::string slots = std::to_string(options.portSlots);
    if (options.portSlots > 0) { argv.insert(argv.end(), {"--port-slots", slots}); }
    if (!options.misbehave.empty()) { argv.insert(argv.end(), {"--misbehave", options.misbehave}); }
    const std::string delay = std::to_string(options.delayMs);
    if (options.delayMs > 0) { argv.insert(argv.end(), {"--delay-ms", delay}); }
    if (options.closeGaps) { argv.emplace_back("--close-gaps"); }
    if (!options.wanAddress.empty()) { argv.insert(argv.end(), {"--wan-address", options.wanAddress}); }

    pid_ = StartProgram(argv, "");
    if (pid_ < 0) { return false; }
    // 200 rounds of 50 ms give the child about ten seconds to write something into the ready file.
    for (int i = 0; i < 200; ++i) {
        if (!ReadFile(ready).empty()) { return true; }
        int status = 0;
        // This call reaps a child that exited early. Its pid may then be reused, so it is
        // forgotten before Stop could signal it.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "simulated router %s did not start\n", options.personality.c_str());
    Stop();
    return false;
}

void SimRouter::Stop() {
    // The guard matters: kill with pid -1 would signal every process the caller is allowed to
    // signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        WaitProgram(pid_);
    }
    pid_ = -1;
}

// Plain HTTP over a socket: the tests may have swapped /usr/bin/curl for a shim.
std::string SimRouter::Get(const std::string &path) const {
    // Failure at any step gives an empty string, so the callers' empty list can mean an
    // unreachable router as well as an empty page.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) { return {}; }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
    std::string response;
    if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + address_ + "\r\n\r\n";
        if (write(s, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            ssize_t n;
            // The request is HTTP/1.0 without keep-alive, so the server closing the connection
            // marks the end of the response.
            while ((n = read(s, buf, sizeof buf)) > 0) { response.append(buf, static_cast<std::size_t>(n)); }
        }
    }
    close(s);
    // The body starts after the first blank line; the status code is not looked at.
    std::size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

std::vector<std::string> SimRouter::Table() const { return Lines(Get("/debug/table.txt")); }

std::vector<std::string> SimRouter::Requests() const { return Lines(Get("/debug/requests.txt")); }

std::vector<std::string> SimRouter::Calls() const { return Lines(Get("/debug/calls.txt")); }

std::vector<std::string> SimRouter::Changes() const { return Lines(Get("/debug/changes.txt")); }

std::vector<std::string> SimRouter::TimedChanges() const { return Lines(Get("/debug/changes-timed.txt")); }

}  // namespace tovutest
