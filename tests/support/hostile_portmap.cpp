/*
 * Answers NAT-PMP and PCP over one UDP socket from a background thread, bending each reply by the
 * current HostileAnswers. Start binds the socket and makes the stop pipe before the thread exists;
 * the destructor writes to that pipe and joins before it closes a descriptor. The answers, the
 * recorded requests and the epoch's start and base are shared with the test's thread under mutex_.
 * A record holds what was asked, not what was granted, and is kept even when no answer goes out.
 */
#include "support/hostile_portmap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tovutest {

namespace {

long long NowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// Network byte order: 00 00 0e 10 reads as 3600. The casts come before the shifts because a byte
// of 0x80 or more shifted by 24 would overflow a signed int.
uint32_t Get32(const uint8_t *at) {
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

void Put32(uint8_t *at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
}

}  // namespace

HostilePortmap::~HostilePortmap() {
    if (thread_.joinable()) {
        (void)!write(stop_[1], "x", 1);
        thread_.join();
    }
    // Descriptors that a failed Start never opened are still -1 and are skipped.
    for (int fd : {fd_, stop_[0], stop_[1]}) {
        if (fd >= 0) { close(fd); }
    }
}

bool HostilePortmap::Start(const HostileAnswers &answers) {
    answers_ = answers;
    started_ = NowSeconds();
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5351);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // The pipe is made only after a successful bind. The port is fixed, so a second router in the
    // same network namespace fails here.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || pipe2(stop_, O_CLOEXEC) != 0) {
        std::perror("hostile router");
        return false;
    }
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void HostilePortmap::Set(const HostileAnswers &answers) {
    std::lock_guard<std::mutex> hold(mutex_);
    answers_ = answers;
}

// Dropping the base makes the epoch run backwards for a client: five seconds after Start it is
// 1005, right after this call 0. Answers and recorded requests stay.
void HostilePortmap::Restart() {
    std::lock_guard<std::mutex> hold(mutex_);
    started_ = NowSeconds();
    epochBase_ = 0;
}

std::vector<HostileRequest> HostilePortmap::Requests() {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

void HostilePortmap::Serve() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // The stop pipe is looked at before the socket, so a request still queued at shutdown goes
        // unanswered.
        if (poll(p, 2, -1) < 0 || (p[1].revents & POLLIN) != 0) { return; }
        uint8_t in[1100] = {};
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 2) { continue; }
        std::lock_guard<std::mutex> hold(mutex_);
        // The lock is held until the end of the round, so a Set made meanwhile counts from the
        // next request.
        const HostileAnswers a = answers_;
        const uint32_t epoch = a.stuckEpoch ? 0 : static_cast<uint32_t>(NowSeconds() - started_) + epochBase_;
        HostileRequest r;
        uint8_t out[1100] = {};
        std::size_t size = 0;
        if (in[0] == 0) {  // NAT-PMP
            r.op = in[1];
            out[0] = 0;
            // A reply carries the request's op plus 128, so op 1 comes back as 129. Bytes 2 and 3
            // stay zero, the code for success.
            out[1] = static_cast<uint8_t>(128 + in[1]);
            Put32(out + 4, epoch);
            if (in[1] == 0) {
                inet_pton(AF_INET, "11.0.0.1", out + 8);
                size = 12;
            } else if (n >= 12) {
                r.internal = (in[4] << 8) | in[5];
                r.external = (in[6] << 8) | in[7];
                r.lifetime = Get32(in + 8);
                uint32_t life = r.lifetime;
                // capPort is compared with the port asked for, before portShift is added. With
                // leaseCap 1, a request for 3600 seconds is granted 1.
                if (a.leaseCap > 0 && life > 0 && (a.capPort == 0 || a.capPort == r.external)) {
                    life = std::min<uint32_t>(life, static_cast<uint32_t>(a.leaseCap));
                }
                if (a.lifetimeZero) { life = 0; }
                // Goes by the lifetime asked, not by life: a real deletion gets port 0, while a
                // grant turned into lifetime 0 by lifetimeZero still names its port.
                int port = r.lifetime == 0 ? 0 : r.external + a.portShift;
                std::memcpy(out + 8, in + 4, 2);
                out[10] = static_cast<uint8_t>(port >> 8);
                out[11] = static_cast<uint8_t>(port);
                Put32(out + 12, life);
                size = 16;
            }
        } else if (n >= 24) {  // PCP
            r.pcp = true;
            r.op = in[1] & 0x7f;
            r.lifetime = Get32(in + 4);
            // Starting from a copy echoes the nonce, protocol, inside port and any options; only
            // fields that differ in a reply are overwritten below.
            std::memcpy(out, in, static_cast<std::size_t>(n));
            out[1] = static_cast<uint8_t>(in[1] | 0x80);
            out[2] = out[3] = 0;
            Put32(out + 8, epoch);
            // In a request these bytes belong to the client's address; in a reply they are
            // reserved and must be zero.
            std::memset(out + 12, 0, 12);
            size = static_cast<std::size_t>(n);
            if (r.op == 1 && n >= 60) {
                char hex[25] = {};
                for (int i = 0; i < 12; ++i) { std::snprintf(hex + 2 * i, 3, "%02x", in[24 + i]); }
                r.nonce = hex;
                r.internal = (in[40] << 8) | in[41];
                r.external = (in[42] << 8) | in[43];
                uint32_t life = r.lifetime;
                if (a.leaseCap > 0 && life > 0 && (a.capPort == 0 || a.capPort == r.external)) {
                    life = std::min<uint32_t>(life, static_cast<uint32_t>(a.leaseCap));
                }
                if (a.lifetimeZero) { life = 0; }
                Put32(out + 4, life);
                // Unlike in the NAT-PMP branch, a deletion keeps the port here.
                int port = r.external + a.portShift;
                out[42] = static_cast<uint8_t>(port >> 8);
                out[43] = static_cast<uint8_t>(port);
                std::memset(out + 44, 0, 16);
                if (a.wrongFamily) {
                    inet_pton(AF_INET6, "2001:db8:ff::1", out + 44);
                } else {
                    out[54] = out[55] = 0xff;
                    inet_pton(AF_INET, "11.0.0.1", out + 56);
                }
            }
        }
        // Recorded before the send, so a client that has its reply finds the request in
        // Requests().
        requests_.push_back(r);
        if (size == 0 || a.silent) { continue; }
        const bool lie = !a.onlyMappings || r.op != 0;
        if (lie && a.version >= 0) { out[0] = static_cast<uint8_t>(a.version); }
        if (lie && a.cutTo > 0) { size = std::min(size, a.cutTo); }
        sendto(fd_, out, size, 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

}  // namespace tovutest
