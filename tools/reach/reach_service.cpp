// tovu-reach-service: the check from outside that `pfctl reach` asks for. It listens on a TCP
// port of a host on the internet; for each request it connects back to the address the request
// came from (and to no other), on the ports asked, all at once and within a deadline, and says
// what answered. A few requests per address and minute are taken, the rest answered BUSY.
//
//   tovu-reach-service --listen ADDR:PORT [--listen ADDR:PORT] [--per-minute N] [--at-once N]
// (one --listen per address: an IPv4 one and an IPv6 one check each family)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "reach_wire.h"

namespace {

// Milliseconds on the monotonic clock, so that setting the system's time neither stretches a
// deadline nor empties the per-address window in main. Only differences between two values mean
// anything.
long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::string AddressText(const sockaddr_storage &a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(&a);
        // An IPv4 client on a dual-stack socket is its IPv4 address.
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            inet_ntop(AF_INET, a6->sin6_addr.s6_addr + 12, text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &a6->sin6_addr, text, sizeof text);
        }
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&a)->sin_addr, text, sizeof text);
    }
    return text;
}

// send may take only part of the text, hence the loop. A failure ends it without a word to the
// caller, and MSG_NOSIGNAL turns a closed peer into such a failure instead of a SIGPIPE.
void SendAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) { return; }
        done += static_cast<std::size_t>(n);
    }
}

// The request's lines, read within the deadline and a size cap.
bool ReadRequest(int fd, std::vector<std::string> *lines) {
    std::string text;
    const long long deadline = NowMs() + reach::kRequestMs;
    while (text.find("\n\n") == std::string::npos) {
        // The time left is worked out anew before each read, so a client that sends a byte now and
        // then cannot stretch the total beyond kRequestMs.
        long long left = deadline - NowMs();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) { return false; }
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) { return false; }
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 4096) { return false; }
    }
    std::size_t pos = 0;
    // Stops at the empty line; bytes after it are ignored. A request that begins with two line
    // ends gives true and no lines, which is why Serve tests for both.
    for (;;) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos || end == pos) { break; }
        lines->push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return true;
}

// One port's state: fd is -1 before its socket is opened and again once it is settled, and
// RunProbes polls only those with an open one. result starts as silent, so a probe that nothing
// ever answers needs no step of its own.
struct Probe {
    std::string proto;
    int port = 0;
    int fd = -1;
    bool connected = false;
    std::string result = "silent";
    std::string got;
};

// Every probe at once: a connection (TCP) or a datagram (UDP) back to the client, the token sent
// on what answers, and its echo awaited; all within one deadline.
void RunProbes(const sockaddr_storage &client, const std::string &payload, std::vector<Probe> *probes) {
    for (Probe &p : *probes) {
        sockaddr_storage to = client;
        socklen_t len = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (to.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6 *>(&to)->sin6_port = htons(static_cast<uint16_t>(p.port));
        } else {
            reinterpret_cast<sockaddr_in *>(&to)->sin_port = htons(static_cast<uint16_t>(p.port));
        }
        p.fd = socket(to.ss_family, (p.proto == "udp" ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (p.fd < 0) { continue; }
        // The sockets are non-blocking, so a TCP connect normally reports EINPROGRESS and its
        // outcome is read later from SO_ERROR. For UDP, connect sends nothing: it fixes the peer,
        // which lets plain send work and lets an ICMP port-unreachable come back as ECONNREFUSED.
        if (connect(p.fd, reinterpret_cast<sockaddr *>(&to), len) != 0 && errno != EINPROGRESS) {
            p.result = errno == ECONNREFUSED ? "refused" : "silent";
            close(p.fd);
            p.fd = -1;
            continue;
        }
        if (p.proto == "udp") { send(p.fd, payload.data(), payload.size(), 0); }
    }
    const long long deadline = NowMs() + reach::kProbeMs;
    long long nextUdp = NowMs() + 500;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Probe *> of;
        for (Probe &p : *probes) {
            if (p.fd < 0) { continue; }
            // A TCP probe first waits to become writable, the sign that its connect has ended
            // either way, and after that for input. UDP waits for input from the start.
            fds.push_back({p.fd, static_cast<short>(p.proto == "tcp" && !p.connected ? POLLOUT : POLLIN), 0});
            of.push_back(&p);
        }
        long long now = NowMs();
        if (fds.empty() || now >= deadline) { break; }
        // Never a negative time-out: poll would then wait for ever on a client that stays silent.
        poll(fds.data(), fds.size(), static_cast<int>(std::max(0LL, std::min(deadline, nextUdp) - now)));
        if (NowMs() >= nextUdp) {
            // A datagram may be lost: sent again now and then.
            for (Probe *p : of) {
                if (p->proto == "udp") { send(p->fd, payload.data(), payload.size(), 0); }
            }
            // With kProbeMs at 3000, a silent UDP port gets its datagram at about 0, 500, 1000,
            // 1500, 2000 and 2500 ms.
            nextUdp = NowMs() + 500;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            Probe &p = *of[i];
            if (fds[i].revents == 0) { continue; }
            if (p.proto == "tcp" && !p.connected) {
                int err = 0;
                socklen_t elen = sizeof err;
                // Writable also covers a failed connect; SO_ERROR tells the two apart.
                getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &elen);
                if (err != 0) {
                    p.result = err == ECONNREFUSED ? "refused" : "silent";
                    close(p.fd);
                    p.fd = -1;
                    continue;
                }
                p.connected = true;
                // Set before any echo is seen: should the peer close or stay quiet, reachable
                // stands, and only the payload coming back raises it to echo.
                p.result = "reachable";
                SendAll(p.fd, payload);
                continue;
            }
            char buf[256];
            ssize_t n = recv(p.fd, buf, sizeof buf, 0);
            if (n > 0) {
                p.got.append(buf, static_cast<std::size_t>(n));
                // got gathers the input so far, because TCP may deliver the payload in pieces or
                // after a greeting of the peer's own; searching just buf would miss one split over
                // two reads.
                if (p.got.find(payload) != std::string::npos) {
                    p.result = "echo";
                    close(p.fd);
                    p.fd = -1;
                }
                if (p.got.size() > 1024) {
                    close(p.fd);
                    p.fd = -1;
                }
            } else if (p.proto == "tcp" || (n < 0 && errno == ECONNREFUSED)) {
                // TCP comes here on a close or an error and keeps the result it has; UDP only on
                // ECONNREFUSED, so an empty datagram leaves it waiting.
                if (p.proto == "udp") { p.result = "refused"; }
                close(p.fd);
                p.fd = -1;
            }
        }
    }
    for (Probe &p : *probes) {
        if (p.fd >= 0) { close(p.fd); }
    }
}

// Runs in the child that main forks, one request from start to end. The lines are all checked
// before RunProbes is called, so one bad line means no port is tried; a request with no port lines
// gets just FROM and END.
void Serve(int fd, const sockaddr_storage &client) {
    std::vector<std::string> lines;
    if (!ReadRequest(fd, &lines) || lines.empty()) {
        SendAll(fd, "ERROR no request within the deadline\n");
        return;
    }
    const std::string hello = std::string(reach::kHello) + " ";
    if (lines[0].compare(0, hello.size(), hello) != 0) {
        SendAll(fd, "ERROR not a reach request\n");
        return;
    }
    std::string token = lines[0].substr(hello.size());
    if (token.size() != static_cast<std::size_t>(reach::kTokenHexDigits) ||
        token.find_first_not_of("0123456789abcdef") != std::string::npos) {
        SendAll(fd, "ERROR the token is not one\n");
        return;
    }
    std::vector<Probe> probes;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        char proto[8] = {};
        int port = 0;
        char extra = 0;
        // extra catches whatever follows the number: "tcp 80" fills two fields and passes, "tcp
        // 80x" fills three and "tcp" one, and both are refused. With kMaxPorts probes stored, one
        // more line is refused as well.
        if (std::sscanf(lines[i].c_str(), "%3s %d%c", proto, &port, &extra) != 2 ||
            (std::strcmp(proto, "tcp") != 0 && std::strcmp(proto, "udp") != 0) || port < 1 || port > 65535 ||
            probes.size() >= static_cast<std::size_t>(reach::kMaxPorts)) {
            SendAll(fd, "ERROR bad line " + std::to_string(i) + "\n");
            return;
        }
        Probe probe;
        probe.proto = proto;
        probe.port = port;
        probes.push_back(probe);
    }
    RunProbes(client, std::string(reach::kProbe) + " " + token + "\n", &probes);
    std::string answer = "FROM " + AddressText(client) + "\n";
    for (const Probe &p : probes) { answer += p.proto + " " + std::to_string(p.port) + " " + p.result + "\n"; }
    SendAll(fd, answer + "END\n");
}

int Usage() {
    std::fprintf(stderr, "usage: tovu-reach-service --listen ADDR:PORT [--listen ADDR:PORT] [--per-minute N] [--at-once N]\n");
    return 2;
}

// A listening socket on ADDR:PORT ([ADDR]:PORT for IPv6), or -1 with the reason said.
int Listen(const std::string &text) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) { return -1; }
    std::string host = text.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') { host = host.substr(1, host.size() - 2); }
    int port = std::atoi(text.c_str() + colon + 1);
    sockaddr_storage me{};
    socklen_t meLen = 0;
    auto *a4 = reinterpret_cast<sockaddr_in *>(&me);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&me);
    if (port < 1 || port > 65535) { return -1; }
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        meLen = sizeof *a4;
    } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        meLen = sizeof *a6;
    } else {
        return -1;
    }
    int s = socket(me.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Each family on a socket of its own: [::] then takes IPv6 alone, beside 0.0.0.0.
    if (me.ss_family == AF_INET6) { setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one); }
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&me), meLen) != 0 || listen(s, 64) != 0) {
        std::fprintf(stderr, "tovu-reach-service: cannot listen on %s: %s\n", text.c_str(), std::strerror(errno));
        if (s >= 0) { close(s); }
        // Kept apart from the -1 for a malformed ADDR:PORT: main answers that with the usage text,
        // but on -2 just exits with 1, as the reason is already printed.
        return -2;
    }
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> listenOn;
    int perMinute = 6, atOnce = 16;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--listen" && i + 1 < argc) {
            listenOn.emplace_back(argv[++i]);
        } else if (a == "--per-minute" && i + 1 < argc) {
            perMinute = std::atoi(argv[++i]);
        } else if (a == "--at-once" && i + 1 < argc) {
            atOnce = std::atoi(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (listenOn.empty() || perMinute < 1 || atOnce < 1) { return Usage(); }
    std::vector<pollfd> sockets;
    for (const std::string &where : listenOn) {
        int s = Listen(where);
        if (s == -1) { return Usage(); }
        if (s < 0) { return 1; }
        sockets.push_back({s, POLLIN, 0});
        std::fprintf(stderr, "tovu-reach-service: listening on %s\n", where.c_str());
    }
    signal(SIGPIPE, SIG_IGN);
    std::map<std::string, std::deque<long long>> recent;  // per address, the last minute's requests
    int running = 0;
    for (;;) {
        // Collects finished children without waiting, which frees places under atOnce. The poll
        // below gives up after 1000 ms, so this also happens when no client comes.
        while (waitpid(-1, nullptr, WNOHANG) > 0) { --running; }
        for (pollfd &p : sockets) { p.revents = 0; }
        if (poll(sockets.data(), sockets.size(), 1000) <= 0) { continue; }
        for (const pollfd &p : sockets) {
            if ((p.revents & POLLIN) == 0) { continue; }
            sockaddr_storage client{};
            socklen_t len = sizeof client;
            int c = accept4(p.fd, reinterpret_cast<sockaddr *>(&client), &len, SOCK_CLOEXEC);
            if (c < 0) { continue; }
            const std::string who = AddressText(client);
            auto &times = recent[who];
            const long long now = NowMs();
            // A sliding window: with perMinute at 6, a seventh request is refused until the oldest
            // of the six is more than 60000 ms old. Refused ones are not added, so asking again
            // does not lengthen the wait.
            while (!times.empty() && now - times.front() > 60000) { times.pop_front(); }
            if (static_cast<int>(times.size()) >= perMinute || running >= atOnce) {
                SendAll(c, "BUSY too many requests; try again in a minute\n");
                close(c);
                continue;
            }
            times.push_back(now);
            pid_t child = fork();
            if (child == 0) {
                // Otherwise a child still at work would keep the listening ports taken after the
                // parent has ended.
                for (const pollfd &l : sockets) { close(l.fd); }
                Serve(c, client);
                close(c);
                _exit(0);
            }
            // The parent's copy must go, or the connection would stay open after the child is
            // done.
            close(c);
            // When fork fails nothing is counted, since waitpid would have no child to count off;
            // the client just sees its connection close.
            if (child > 0) { ++running; }
            std::fprintf(stderr, "tovu-reach-service: a request from %s\n", who.c_str());
            // The table never grows past the addresses of the last minute.
            for (auto it = recent.begin(); it != recent.end();) {
                // times refers into this table, so it must not be relied on after the sweep. An
                // address turned away by atOnce alone can leave an empty list, which goes here as
                // well.
                it = it->second.empty() || now - it->second.back() > 60000 ? recent.erase(it) : std::next(it);
            }
        }
    }
}
