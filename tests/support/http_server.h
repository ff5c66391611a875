// A small HTTP server on 127.0.0.1 inside the test sandbox (tests/support/http_server.py):
// basic and digest authentication, a session cookie, static pages, large bodies, and a record
// of every request it received.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tovutest {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    int status = 0;      // what the server answered
    std::vector<std::pair<std::string, std::string>> headers;  // names lower case
    std::string body;

    // Value of the first header of that (lower-case) name, or empty.
    std::string Header(const std::string &name) const;
};

struct HttpServerOptions {
    std::string user;      // account of /basic/ and /digest/
    std::string password;
    std::string realm = "tovu-test";
    std::string pageDir = "/var/tmp/http-pages";  // files served under /page/
};

class HttpServer {
public:
    HttpServer() = default;
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Starts the server and waits until it listens. False (with a message on stderr) on failure.
    bool Start(const HttpServerOptions &options = {});
    void Stop();

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string Url(const std::string &path) const;
    // Writes a file that the server serves as /page/<name>.
    void AddPage(const std::string &name, const std::string &content) const;
    // The requests received so far, in order.
    std::vector<HttpRequest> Requests() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string logDir_;
    std::string pageDir_;
};

}  // namespace tovutest
