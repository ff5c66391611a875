/*
 * Runs a Python HTTP server as a child process and exchanges files with it in a folder made anew
 * for each start. The account goes in through one file, and the port and the numbered request
 * records come back through others. Start returns once the port file gives a usable port, and it
 * must run before AddPage or Url is of use. Requests parses the records afresh on each call, so
 * they can still be read after Stop.
 */
#include "support/http_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/files.h"
#include "support/programs.h"

namespace tovutest {

namespace fs = std::filesystem;

std::string HttpRequest::Header(const std::string &name) const {
    for (const auto &[key, value] : headers) {
        if (key == name) { return value; }
    }
    return {};
}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start(const HttpServerOptions &options) {
    Stop();
    static int serial = 0;
    // Process id and serial keep servers of parallel tests and repeated starts apart; the removal
    // clears what an earlier process with the same id left.
    std::string base = "/var/tmp/http-server." + std::to_string(getpid()) + "." + std::to_string(++serial);
    std::error_code ec;
    fs::remove_all(base, ec);
    logDir_ = base + "/log";
    pageDir_ = options.pageDir;
    fs::create_directories(logDir_, ec);
    fs::create_directories(pageDir_, ec);
    const std::string portFile = base + "/port";
    const std::string accountFile = base + "/account";
    WriteFile(accountFile, options.user + "\n" + options.password, 0600);
    const std::string script = TOVU_SOURCE_DIR "/tests/support/http_server.py";

    pid_ = StartProgram({"/usr/bin/python3", script, "--port-file", portFile, "--log-dir", logDir_, "--root", pageDir_,
                         "--account-file", accountFile, "--realm", options.realm},
                        "");
    if (pid_ < 0) { return false; }
    // Waits up to about ten seconds: 200 rounds of 50 ms.
    for (int i = 0; i < 200; ++i) {
        if (FileExists(portFile)) {
            port_ = std::atoi(ReadFile(portFile).c_str());
            return port_ > 0;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped here, so its id may be reused; clearing it keeps Stop from
            // signalling a stranger.
            pid_ = -1;
            std::fprintf(stderr, "http server exited early\n");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "http server did not start\n");
    Stop();
    return false;
}

void HttpServer::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        WaitProgram(pid_);
    }
    pid_ = -1;
    port_ = 0;
}

std::string HttpServer::Url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::AddPage(const std::string &name, const std::string &content) const {
    WriteFile(pageDir_ + "/" + name, content);
}

std::vector<HttpRequest> HttpServer::Requests() const {
    std::vector<HttpRequest> requests;
    // Records are numbered from 1 and the first missing number ends the list.
    for (int n = 1;; ++n) {
        std::string path = logDir_ + "/" + std::to_string(n) + ".request";
        if (!FileExists(path)) { break; }
        std::string text = ReadFile(path);
        HttpRequest r;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            if (end == std::string::npos) { end = text.size(); }
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            // All that follows this line is the body, taken as it is, line breaks included; it is
            // never parsed as fields.
            if (line == "body") {
                r.body = pos < text.size() ? text.substr(pos) : std::string();
                break;
            }
            if (line.rfind("method ", 0) == 0) {
                r.method = line.substr(7);
            } else if (line.rfind("target ", 0) == 0) {
                r.target = line.substr(7);
            } else if (line.rfind("status ", 0) == 0) {
                r.status = std::atoi(line.c_str() + 7);
            } else if (line.rfind("header ", 0) == 0) {
                std::size_t colon = line.find(": ", 7);
                if (colon != std::string::npos) { r.headers.emplace_back(line.substr(7, colon - 7), line.substr(colon + 2)); }
            }
        }
        requests.push_back(std::move(r));
    }
    return requests;
}

}  // namespace tovutest
