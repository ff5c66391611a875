// NAT-PMP: libnatpmp makes the socket and sends the requests; the replies are read and checked
// here, in full. The library reads a reply into a buffer of its own without saying how much came,
// so a cut reply would be taken with whatever that buffer held; left to itself it also
// retransmits for 128 s at a silent router.
#include <arpa/inet.h>

#include <climits>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include "portmap/exchange.h"
#include "portmap/portmap.h"

namespace tovu::portmap {

namespace {

constexpr uint16_t kPort = 5351;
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

// The common part of a reply to opcode op: version 0, opcode 128 + op, and when the result is
// success, exactly the length that belongs to it.
Verdict Header(const uint8_t *r, std::size_t n, uint8_t op, std::size_t length, Failure *why, int *refusal) {
    if (n < 2) {
        why->text = "an answer cut to " + std::to_string(n) + " bytes";
        return Verdict::Bad;
    }
    if (r[1] != 128 + op) { return Verdict::Other; }  // an answer to another request
    if (r[0] != 0) {
        why->text = "the router answers in version " + std::to_string(r[0]) + ", not NAT-PMP's 0";
        return Verdict::Bad;
    }
    if (n >= 4 && Get16(r + 2) != 0) {
        const uint16_t result = Get16(r + 2);
        *refusal = result;
        *why = Failure(result == 1 || result == 5 ? Cause::kUnsupported : Cause::kRefused,
                       "the router refused: result " + std::to_string(result) + " (" + ResultText(result) + ")");
        return Verdict::Take;
    }
    if (n != length) {
        why->text = "an answer of " + std::to_string(n) + " bytes where " + std::to_string(length) + " belong";
        return Verdict::Bad;
    }
    return Verdict::Take;
}

template <typename Send, typename Judge>
bool Ask(const std::string &router, int timeoutMs, Send send, Judge judge, Failure *error) {
    in_addr gw{};
    if (inet_pton(AF_INET, router.c_str(), &gw) != 1) {
        return error->Fail(Cause::kInvalid, "\"" + router + "\" is not an IPv4 address");
    }
    Session s;
    int rc = initnatpmp(&s.n, 1, gw.s_addr);
    if (rc < 0) { return error->Fail(Cause::kUnreachable, std::string("NAT-PMP: ") + strnatpmperr(rc)); }
    s.open = true;
    return Exchange("NAT-PMP", router, s.n.s, kPort, timeoutMs, [&] { return send(&s.n) >= 0; }, judge, error);
}

}  // namespace

bool NatpmpAddress(const std::string &router, int timeoutMs, Granted *out, Failure *error) {
    *out = Granted{};
    auto judge = [&](const uint8_t *r, std::size_t n, Failure *why) {
        Verdict v = Header(r, n, 0, kAddressReply, why, &out->refusal);
        if (v == Verdict::Take && !why->Failed()) {
            out->epoch = Get32(r + 4);
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, r + 8, text, sizeof text);
            out->externalIp = text;
        }
        return v;
    };
    return Ask(router, timeoutMs, [](natpmp_t *n) { return sendpublicaddressrequest(n); }, judge, error);
}

bool NatpmpMap(const std::string &router, const std::string &proto, int internal, int external, int lifetime,
               int timeoutMs, Granted *out, Failure *error) {
    const int p = proto == "udp" ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP;
    const uint8_t op = proto == "udp" ? 1 : 2;
    auto send = [&](natpmp_t *n) {
        return sendnewportmappingrequest(n, p, static_cast<uint16_t>(internal), static_cast<uint16_t>(external),
                                         static_cast<uint32_t>(lifetime));
    };
    *out = Granted{};
    auto judge = [&](const uint8_t *r, std::size_t n, Failure *why) {
        Verdict v = Header(r, n, op, kMappingReply, why, &out->refusal);
        if (v != Verdict::Take || why->Failed()) { return v; }
        // A retransmitted request can bring back the answer to an earlier one.
        if (Get16(r + 8) != internal) { return Verdict::Other; }
        *why = LifetimeFault(lifetime, Get32(r + 12), internal, external, proto);
        out->epoch = Get32(r + 4);
        out->external = Get16(r + 10);
        out->lifetime = static_cast<int>(std::min<uint32_t>(Get32(r + 12), INT_MAX));
        return Verdict::Take;
    };
    return Ask(router, timeoutMs, send, judge, error);
}

}  // namespace tovu::portmap
