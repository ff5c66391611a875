// NAT-PMP through libnatpmp, driven with its socket under our own deadline: left to itself the
// library retransmits for 128 s at a silent router.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/time.h>
#include <time.h>

#include <cstring>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include "portmap/portmap.h"

namespace tovu::portmap {

namespace {

// What a libnatpmp result says went wrong.
Cause CauseOf(int rc) {
    switch (rc) {
    case NATPMP_ERR_RECVFROM:
    case NATPMP_ERR_CONNECTERR:
    case NATPMP_ERR_SENDERR:
    case NATPMP_ERR_NOGATEWAYSUPPORT: return Cause::kUnreachable;
    case NATPMP_ERR_UNSUPPORTEDVERSION:
    case NATPMP_ERR_UNSUPPORTEDOPCODE: return Cause::kUnsupported;
    case NATPMP_ERR_UNDEFINEDERROR:
    case NATPMP_ERR_NOTAUTHORIZED:
    case NATPMP_ERR_NETWORKFAILURE:
    case NATPMP_ERR_OUTOFRESOURCES: return Cause::kRefused;
    default: return Cause::kFailed;
    }
}

struct Session {
    natpmp_t n{};
    bool open = false;
    ~Session() {
        if (open) { closenatpmp(&n); }
    }
};

// Sends with send() and waits for the reply of type wanted (and, for a mapping, of our private
// port): a retransmitted request can bring back an earlier reply, which is skipped.
template <typename Send>
bool Exchange(const std::string &router, int timeoutMs, Send send, uint16_t wantedType, uint16_t privatePort,
              natpmpresp_t *resp, int *refusal, Failure *error) {
    in_addr gw{};
    if (inet_pton(AF_INET, router.c_str(), &gw) != 1) {
        return error->Fail(Cause::kInvalid, "\"" + router + "\" is not an IPv4 address");
    }
    Session s;
    int rc = initnatpmp(&s.n, 1, gw.s_addr);
    if (rc < 0) { return error->Fail(CauseOf(rc), std::string("NAT-PMP: ") + strnatpmperr(rc)); }
    s.open = true;
    long long deadline = MonotonicMs() + timeoutMs;
    if ((rc = send(&s.n)) < 0) { return error->Fail(CauseOf(rc), std::string("NAT-PMP: ") + strnatpmperr(rc)); }
    for (;;) {
        long long left = deadline - MonotonicMs();
        if (left <= 0) {
            return error->Fail(Cause::kTimedOut,
                               "NAT-PMP: no answer from " + router + " within " + std::to_string(timeoutMs) + " ms");
        }
        timeval tv{};
        getnatpmprequesttimeout(&s.n, &tv);
        long long wait = std::min<long long>(left, tv.tv_sec * 1000LL + tv.tv_usec / 1000 + 1);
        pollfd p{s.n.s, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::max<long long>(wait, 1)));
        rc = readnatpmpresponseorretry(&s.n, resp);
        if (rc == NATPMP_TRYAGAIN) { continue; }
        if (rc == NATPMP_ERR_NOPENDINGREQ) {
            if ((rc = send(&s.n)) < 0) { break; }
            continue;
        }
        if (rc < 0) { break; }
        if (resp->type != wantedType ||
            (wantedType != NATPMP_RESPTYPE_PUBLICADDRESS && resp->pnu.newportmapping.privateport != privatePort)) {
            if ((rc = send(&s.n)) < 0) { break; }  // a stale reply: ask again
            continue;
        }
        return true;
    }
    // The router's own refusals come back as the library's negative codes.
    constexpr struct {
        int library, result;
    } kRefusals[] = {{NATPMP_ERR_UNSUPPORTEDVERSION, 1}, {NATPMP_ERR_NOTAUTHORIZED, 2},
                     {NATPMP_ERR_NETWORKFAILURE, kNatpmpNetworkFailure}, {NATPMP_ERR_OUTOFRESOURCES, 4},
                     {NATPMP_ERR_UNSUPPORTEDOPCODE, 5}};
    for (const auto &r : kRefusals) {
        if (r.library == rc) { *refusal = r.result; }
    }
    return error->Fail(CauseOf(rc), "NAT-PMP at " + router + ": " + strnatpmperr(rc));
}

}  // namespace

bool NatpmpAddress(const std::string &router, int timeoutMs, Granted *out, Failure *error) {
    natpmpresp_t resp{};
    if (!Exchange(router, timeoutMs, [](natpmp_t *n) { return sendpublicaddressrequest(n); },
                  NATPMP_RESPTYPE_PUBLICADDRESS, 0, &resp, &out->refusal, error)) {
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &resp.pnu.publicaddress.addr, text, sizeof text);
    out->externalIp = text;
    out->epoch = resp.epoch;
    return true;
}

bool NatpmpMap(const std::string &router, const std::string &proto, int internal, int external, int lifetime,
               int timeoutMs, Granted *out, Failure *error) {
    int p = proto == "udp" ? NATPMP_PROTOCOL_UDP : NATPMP_PROTOCOL_TCP;
    uint16_t type = proto == "udp" ? NATPMP_RESPTYPE_UDPPORTMAPPING : NATPMP_RESPTYPE_TCPPORTMAPPING;
    natpmpresp_t resp{};
    auto send = [&](natpmp_t *n) {
        return sendnewportmappingrequest(n, p, static_cast<uint16_t>(internal), static_cast<uint16_t>(external),
                                         static_cast<uint32_t>(lifetime));
    };
    if (!Exchange(router, timeoutMs, send, type, static_cast<uint16_t>(internal), &resp, &out->refusal, error)) {
        return false;
    }
    out->external = resp.pnu.newportmapping.mappedpublicport;
    out->lifetime = static_cast<int>(resp.pnu.newportmapping.lifetime);
    out->epoch = resp.epoch;
    return true;
}

}  // namespace tovu::portmap
