// NAT-PMP: libnatpmp makes the socket and sends the requests; the replies are read and checked
// here, in full. The library reads a reply into a buffer of its own without saying how much came,
// so a cut reply would be taken with whatever that buffer held; left to itself it also
// retransmits for 128 s at a silent router.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include "portmap/portmap.h"

namespace tovu::portmap {

namespace {

constexpr uint16_t kPort = 5351;
constexpr int kFirstRetryMs = 250;
constexpr std::size_t kAddressReply = 12;
constexpr std::size_t kMappingReply = 16;

struct Session {
    natpmp_t n{};
    bool open = false;
    ~Session() {
        if (open) { closenatpmp(&n); }
    }
};

const char *ResultText(int code) {
    static const char *const kTexts[] = {"success", "unsupported version", "not authorized or refused",
                                         "network failure", "out of resources", "unsupported opcode"};
    return code >= 0 && code < static_cast<int>(sizeof kTexts / sizeof kTexts[0]) ? kTexts[code] : "unknown result";
}

uint16_t Get16(const uint8_t *at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

uint32_t Get32(const uint8_t *at) {
    return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
           (static_cast<uint32_t>(at[2]) << 8) | at[3];
}

// What one datagram from the router is to the request that is waiting.
enum class Verdict { Other, Take, Bad };

// Sends with send() until a reply that judge takes, or the deadline. A reply judge finds bad is
// remembered and the wait goes on (a good one may still come); at the deadline its reason is
// the error, so a router that only lies is not reported as silent.
template <typename Send, typename Judge>
bool Exchange(const std::string &router, int timeoutMs, Send send, Judge judge, Granted *out, std::string *error) {
    out->answer = Answer::LocalError;
    in_addr gw{};
    if (inet_pton(AF_INET, router.c_str(), &gw) != 1) {
        *error = "\"" + router + "\" is not an IPv4 address";
        return false;
    }
    Session s;
    int rc = initnatpmp(&s.n, 1, gw.s_addr);
    if (rc < 0) {
        *error = std::string("NAT-PMP: ") + strnatpmperr(rc);
        return false;
    }
    s.open = true;
    const long long deadline = MonotonicMs() + timeoutMs;
    long long nextSend = 0;
    int retryMs = kFirstRetryMs;
    std::string bad;
    for (;;) {
        long long now = MonotonicMs();
        if (now >= deadline) {
            out->answer = bad.empty() ? Answer::NoAnswer : Answer::BadAnswer;
            *error = bad.empty() ? "NAT-PMP: no answer from " + router + " within " + std::to_string(timeoutMs) + " ms"
                                 : "NAT-PMP at " + router + ": " + bad;
            return false;
        }
        if (now >= nextSend) {
            if ((rc = send(&s.n)) < 0) {
                *error = "NAT-PMP at " + router + ": " + strnatpmperr(rc);
                return false;
            }
            nextSend = now + retryMs;
            retryMs *= 2;
        }
        pollfd p{s.n.s, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::max<long long>(1, std::min(deadline, nextSend) - now)));
        uint8_t reply[1100];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s.n.s, reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0 && errno == ECONNREFUSED) {
            out->answer = Answer::NoAnswer;
            *error = "NAT-PMP: " + router + " refuses port 5351 (no NAT-PMP server)";
            return false;
        }
        if (n < 0 || from.sin_addr.s_addr != gw.s_addr || from.sin_port != htons(kPort)) { continue; }
        std::string why;
        Verdict v = judge(reply, static_cast<std::size_t>(n), &why);
        if (v == Verdict::Bad) { bad = why; }
        if (v != Verdict::Take) { continue; }
        if (!why.empty()) {
            out->answer = Answer::Refused;
            *error = "NAT-PMP at " + router + ": " + why;
            return false;
        }
        out->answer = Answer::Granted;
        return true;
    }
}

// The common header of a reply to opcode op: version 0, opcode 128 + op, and when the result is
// success, exactly the length that belongs to it. *why is set for a refusal (Take) or a fault (Bad).
Verdict Header(const uint8_t *r, std::size_t n, uint8_t op, std::size_t length, std::string *why) {
    if (n < 2) {
        *why = "an answer cut to " + std::to_string(n) + " bytes";
        return Verdict::Bad;
    }
    if (r[1] != 128 + op) { return Verdict::Other; }  // an answer to another request
    if (r[0] != 0) {
        *why = "the router answers in version " + std::to_string(r[0]) + ", not NAT-PMP's 0";
        return Verdict::Bad;
    }
    if (n < 4) {
        *why = "an answer cut to " + std::to_string(n) + " bytes";
        return Verdict::Bad;
    }
    uint16_t result = Get16(r + 2);
    if (result != 0) {
        *why = "the router refused: result " + std::to_string(result) + " (" + ResultText(result) + ")";
        return Verdict::Take;
    }
    if (n != length) {
        *why = "an answer of " + std::to_string(n) + " bytes where " + std::to_string(length) + " belong";
        return Verdict::Bad;
    }
    return Verdict::Take;
}

}  // namespace

bool NatpmpAddress(const std::string &router, int timeoutMs, Granted *out, std::string *error) {
    auto judge = [&](const uint8_t *r, std::size_t n, std::string *why) {
        Verdict v = Header(r, n, 0, kAddressReply, why);
        if (v == Verdict::Take && why->empty()) {
            out->epoch = Get32(r + 4);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, r + 8, text, sizeof text);
            out->externalIp = text;
        }
        return v;
    };
    return Exchange(router, timeoutMs, [](natpmp_t *n) { return sendpublicaddressrequest(n); }, judge, out, error);
}

bool NatpmpMap(const std::string &router, const std::string &proto, int internal, int external, int lifetime,
               int timeoutMs, Granted *out, std::string *error) {
    const int p = proto == "udp" ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP;
    const uint8_t op = proto == "udp" ? 1 : 2;
    auto send = [&](natpmp_t *n) {
        return sendnewportmappingrequest(n, p, static_cast<uint16_t>(internal), static_cast<uint16_t>(external),
                                         static_cast<uint32_t>(lifetime));
    };
    auto judge = [&](const uint8_t *r, std::size_t n, std::string *why) {
        Verdict v = Header(r, n, op, kMappingReply, why);
        if (v != Verdict::Take || !why->empty()) { return v; }
        // A retransmitted request can bring back the answer to an earlier one.
        if (Get16(r + 8) != internal) { return Verdict::Other; }
        uint32_t granted = Get32(r + 12);
        if (lifetime > 0 && granted == 0) {
            // Lifetime 0 is how the protocol says a mapping is gone.
            *why = "the router answered lifetime 0: it holds no mapping of " + std::to_string(external) + "/" + proto;
            return Verdict::Take;
        }
        if (lifetime == 0 && granted != 0) {
            *why = "the router still holds " + std::to_string(internal) + "/" + proto + " for " +
                   std::to_string(granted) + " s after the removal";
            return Verdict::Take;
        }
        out->epoch = Get32(r + 4);
        out->external = Get16(r + 10);
        out->lifetime = static_cast<int>(std::min<uint32_t>(granted, INT_MAX));
        return Verdict::Take;
    };
    return Exchange(router, timeoutMs, send, judge, out, error);
}

}  // namespace tovu::portmap
