// A small HTTP GET with one deadline for the whole exchange and a cap on the answer: the IGD's
// description and the router's login page come from a peer that may stall, flood or lie.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "portmap/portmap.h"

namespace tovu::portmap {

namespace {

// Owns one socket for Exchange, which returns from many places: the destructor closes it on each
// of them. -1 means nothing is held, so a failed socket() closes nothing. Do not copy one, as both
// copies would close the same descriptor.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) { close(fd); }
    }
};

// Waits for events on fd until the deadline; false on timeout or error.
bool WaitFor(int fd, short events, long long deadline) {
    for (;;) {
        // Worked out afresh on each pass, so a signal that interrupts poll does not restart the
        // full wait.
        long long left = deadline - MonotonicMs();
        if (left <= 0) { return false; }
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        // A positive count can also mean an error or hang-up on fd, so true only says the next
        // call will not block; that call, or SO_ERROR, reports the failure. Zero goes round again
        // and ends at the check on left.
        if (n > 0) { return true; }
        if (n < 0 && errno != EINTR) { return false; }
    }
}

}  // namespace

namespace {

bool Exchange(const std::string &url, const std::string &method, const std::string &headers, const std::string &body,
              int timeoutMs, std::size_t maxBytes, const std::string &source, Http *out, Failure *error) {
    std::string host, path;
    int port = 0;
    if (!SplitUrl(url, &host, &port, &path)) {
        return error->Fail(Cause::kInvalid, "\"" + url + "\" is not an http:// address with a numeric host");
    }
    const bool v6 = host.find(':') != std::string::npos;
    long long deadline = MonotonicMs() + timeoutMs;
    Fd s;
    s.fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.fd < 0) { return error->Fail(Cause::kFailed, std::string("socket: ") + std::strerror(errno)); }
    sockaddr_storage to{};
    socklen_t toLen = 0;
    sockaddr_storage from{};
    socklen_t fromLen = 0;
    if (!SocketAddress(host, port, &to, &toLen) ||
        (!source.empty() && (!SocketAddress(source, 0, &from, &fromLen) || from.ss_family != to.ss_family))) {
        return error->Fail(Cause::kInvalid, "cannot send from " + source + " to " + host);
    }
    const std::string where = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    // The router may take a request only from the very address it is about.
    if (!source.empty() && bind(s.fd, reinterpret_cast<sockaddr *>(&from), fromLen) != 0) {
        return error->Fail(Cause::kUnreachable, "cannot send from " + source + ": " + std::strerror(errno));
    }
    if (connect(s.fd, reinterpret_cast<sockaddr *>(&to), toLen) != 0) {
        if (errno != EINPROGRESS) {
            return error->Fail(Cause::kUnreachable, "cannot connect to " + where + ": " + std::strerror(errno));
        }
        if (!WaitFor(s.fd, POLLOUT, deadline)) {
            return error->Fail(Cause::kTimedOut, "no connection to " + where + " within " + std::to_string(timeoutMs) + " ms");
        }
        int soError = 0;
        socklen_t len = sizeof soError;
        getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0) {
            return error->Fail(Cause::kUnreachable, "cannot connect to " + where + ": " + std::strerror(soError));
        }
    }
    sockaddr_storage me{};
    socklen_t meLen = sizeof me;
    char meText[INET6_ADDRSTRLEN] = {};
    if (getsockname(s.fd, reinterpret_cast<sockaddr *>(&me), &meLen) == 0) {
        if (me.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&me)->sin6_addr, meText, sizeof meText);
        } else {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&me)->sin_addr, meText, sizeof meText);
        }
    }
    // HTTP/1.0: the answer comes whole, never chunked, and ends when the server closes.
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: " + where + "\r\n" + headers +
                          (body.empty() && method == "GET" ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
                          "Connection: close\r\n\r\n" + body;
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitFor(s.fd, POLLOUT, deadline)) {
                return error->Fail(Cause::kTimedOut, where + " took no request within " + std::to_string(timeoutMs) + " ms");
            }
        } else {
            return error->Fail(Cause::kUnreachable, "sending to " + where + ": " + std::strerror(errno));
        }
    }
    std::string answer;
    char chunk[16384];
    for (;;) {
        ssize_t n = recv(s.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            answer.append(chunk, static_cast<std::size_t>(n));
            if (answer.size() > maxBytes) {
                return error->Fail(Cause::kTooLarge, where + " sent more than " + std::to_string(maxBytes) + " bytes for " + path);
            }
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!WaitFor(s.fd, POLLIN, deadline)) {
                return error->Fail(Cause::kTimedOut, where + " did not answer within " + std::to_string(timeoutMs) + " ms");
            }
        } else {
            return error->Fail(Cause::kUnreachable, "reading from " + where + ": " + std::strerror(errno));
        }
    }
    std::size_t headEnd = answer.find("\r\n\r\n");
    int status = 0;
    if (headEnd == std::string::npos || std::sscanf(answer.c_str(), "HTTP/%*d.%*d %d", &status) != 1) {
        return error->Fail(Cause::kBadAnswer, where + " answered something that is not HTTP");
    }
    out->status = status;
    out->body = answer.substr(headEnd + 4);
    out->localAddress = meText;
    return true;
}

}  // namespace

bool HttpGet(const std::string &url, int timeoutMs, std::size_t maxBytes, Http *out, Failure *error) {
    return Exchange(url, "GET", "", "", timeoutMs, maxBytes, "", out, error);
}

bool HttpPost(const std::string &url, const std::string &headers, const std::string &body, int timeoutMs,
              std::size_t maxBytes, Http *out, Failure *error, const std::string &source) {
    return Exchange(url, "POST", headers, body, timeoutMs, maxBytes, source, out, error);
}

bool SocketAddress(const std::string &host, int port, sockaddr_storage *out, socklen_t *len) {
    *out = sockaddr_storage{};
    // A link-local address names its link: "fe80::1%eth0".
    std::string name = host, scope;
    if (std::size_t pct = host.find('%'); pct != std::string::npos) {
        name = host.substr(0, pct);
        scope = host.substr(pct + 1);
    }
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, name.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        a6->sin6_scope_id = scope.empty() ? 0 : if_nametoindex(scope.c_str());
        *len = sizeof *a6;
        return scope.empty() || a6->sin6_scope_id != 0;
    }
    auto *a4 = reinterpret_cast<sockaddr_in *>(out);
    if (scope.empty() && inet_pton(AF_INET, name.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *a4;
        return true;
    }
    return false;
}

}  // namespace tovu::portmap
