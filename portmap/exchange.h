// One request and its answer over UDP, for NAT-PMP and PCP alike: retransmitted with doubling
// waits under one deadline, every datagram from the router judged in full.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/internal/failure.h"
#include "portmap/portmap.h"

namespace tovu::portmap {

// What one datagram from the router is to the request that waits for its answer.
enum class Verdict { Other, Take, Bad };

inline uint16_t Get16(const uint8_t *at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

inline uint32_t Get32(const uint8_t *at) {
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

// Lifetime 0 is how both protocols say a mapping is gone: a grant must not carry it, a removal
// must. No failure when the granted lifetime fits what was asked, else the refusal.
inline Failure LifetimeFault(int asked, uint32_t granted, int internal, int external, const std::string &proto) {
    if (asked > 0 && granted == 0) {
        return Failure(Cause::kRefused, "the router answered lifetime 0: it holds no mapping of " +
                                            std::to_string(external) + "/" + proto);
    }
    if (asked == 0 && granted != 0) {
        return Failure(Cause::kRefused, "the router still holds " + std::to_string(internal) + "/" + proto + " for " +
                                            std::to_string(granted) + " s after the removal");
    }
    return {};
}

// Sends with send() (false on failure) on fd, a datagram socket connected to router's port
// (router an IPv4 or IPv6 address), until judge takes a reply, or the deadline. A reply judge
// finds bad is remembered and the wait goes on (a good one may still come); at the deadline it
// is the error (kBadAnswer), so a router that only lies is not reported as silent. judge sets
// the refusal (Take) or the fault (Bad).
template <typename Send, typename Judge>
bool Exchange(const char *protocol, const std::string &router, int fd, uint16_t port, int timeoutMs, Send send,
              Judge judge, Failure *error) {
    constexpr int kFirstRetryMs = 250;
    const std::string who = std::string(protocol) + " at " + router + ": ";
    const long long deadline = MonotonicMs() + timeoutMs;
    long long nextSend = 0;
    int retryMs = kFirstRetryMs;
    std::string bad;
    auto refusedPort = [&] {
        return error->Fail(Cause::kUnreachable, std::string(protocol) + ": " + router + " refuses port " +
                                                    std::to_string(port) + " (no " + protocol + " server)");
    };
    // Only the router's own datagrams count, from its port.
    sockaddr_storage peer{};
    socklen_t peerLen = 0;
    SocketAddress(router, port, &peer, &peerLen);
    auto fromRouter = [&](const sockaddr_storage &from) {
        if (from.ss_family != peer.ss_family) { return false; }
        if (from.ss_family == AF_INET6) {
            const auto &a = reinterpret_cast<const sockaddr_in6 &>(from);
            const auto &b = reinterpret_cast<const sockaddr_in6 &>(peer);
            return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
        }
        const auto &a = reinterpret_cast<const sockaddr_in &>(from);
        const auto &b = reinterpret_cast<const sockaddr_in &>(peer);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    for (;;) {
        long long now = MonotonicMs();
        if (now >= deadline) {
            return bad.empty() ? error->Fail(Cause::kTimedOut, std::string(protocol) + ": no answer from " + router +
                                                                   " within " + std::to_string(timeoutMs) + " ms")
                               : error->Fail(Cause::kBadAnswer, who + bad);
        }
        if (now >= nextSend) {
            if (!send()) {
                if (errno == ECONNREFUSED) { return refusedPort(); }
                return error->Fail(Cause::kUnreachable, who + "cannot send: " + std::strerror(errno));
            }
            nextSend = now + retryMs;
            retryMs *= 2;
        }
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::max<long long>(1, std::min(deadline, nextSend) - now)));
        uint8_t reply[1100];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0 && errno == ECONNREFUSED) { return refusedPort(); }
        if (n < 0 || !fromRouter(from)) { continue; }
        Failure why;
        Verdict v = judge(reply, static_cast<std::size_t>(n), &why);
        if (v == Verdict::Bad) { bad = why.text; }
        if (v != Verdict::Take) { continue; }
        if (why.Failed()) { return error->Fail(why.cause, who + why.text); }
        error->Clear();
        return true;
    }
}

}  // namespace tovu::portmap
