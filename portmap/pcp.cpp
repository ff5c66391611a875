// PCP MAP and ANNOUNCE (one UDP datagram each way to port 5351), a small client of our own.
// The nonce of a mapping is kept: a renewal or a removal with another nonce is refused.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/internal/address.h"
#include "portmap/portmap.h"

namespace tovu::portmap {

namespace {

constexpr int kPort = kPcpPort;
constexpr uint8_t kVersion = 2;
constexpr uint8_t kOpAnnounce = 0;
constexpr uint8_t kOpMap = 1;
constexpr uint8_t kOptionThirdParty = 1;
constexpr std::size_t kHeader = 24;
constexpr std::size_t kMapPayload = 36;
constexpr int kFirstRetryMs = 250;

const char *ResultText(int code) {
    static const char *const kTexts[] = {"success", "unsupported version", "not authorized", "malformed request",
                                         "unsupported opcode", "unsupported option", "malformed option",
                                         "network failure", "no resources", "unsupported protocol",
                                         "user exceeded quota", "cannot provide external address",
                                         "address mismatch", "excessive remote peers"};
    return code >= 0 && code < static_cast<int>(sizeof kTexts / sizeof kTexts[0]) ? kTexts[code] : "unknown result";
}

// A result code other than success: the router answered and refused.
Failure Refusal(int code) {
    return Failure(code == 1 || code == 4 ? Cause::kUnsupported : Cause::kRefused,
                   "PCP: the router refused: result " + std::to_string(code) + " (" + ResultText(code) + ")");
}

void PutV4Mapped(uint8_t *at, in_addr a) {
    std::memset(at, 0, 16);
    at[10] = 0xff;
    at[11] = 0xff;
    std::memcpy(at + 12, &a, 4);
}

void Put32(uint8_t *at, uint32_t v) {
    v = htonl(v);
    std::memcpy(at, &v, 4);
}

uint32_t Get32(const uint8_t *at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return ntohl(v);
}

bool HexToBytes(const std::string &hex, uint8_t *out, std::size_t n) {
    if (hex.size() != n * 2) { return false; }
    for (std::size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) { return false; }
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// The mapping's nonce into its place in the request, made afresh when the record has none.
bool MakeNonce(std::string *nonce, uint8_t *at, Failure *error) {
    if (nonce->empty()) {
        uint8_t raw[12];
        if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
            return error->Fail(Cause::kFailed, "PCP: no random nonce");
        }
        char hex[25] = {};
        for (int i = 0; i < 12; ++i) { std::snprintf(hex + 2 * i, 3, "%02x", raw[i]); }
        *nonce = hex;
    }
    if (!HexToBytes(*nonce, at, 12)) { return error->Fail(Cause::kInvalid, "PCP: damaged nonce in our record"); }
    return true;
}

struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) { close(fd); }
    }
};

// Sends request and waits, retransmitting with doubling waits, for a reply that accept takes.
// source, when given, is the address the request goes out from (an IPv6 pinhole's own).
template <typename Accept>
bool Exchange(const std::string &router, const uint8_t *request, std::size_t size, int timeoutMs, in_addr *self,
              Accept accept, Failure *error, const std::string &source = "") {
    sockaddr_storage to{};
    socklen_t toLen = 0;
    if (!SocketAddress(router, kPort, &to, &toLen) || (source.empty() && to.ss_family != AF_INET)) {
        return error->Fail(Cause::kInvalid, "\"" + router + "\" is not an IPv4 address");
    }
    Socket s;
    s.fd = socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage from{};
    socklen_t fromLen = 0;
    if (s.fd >= 0 && !source.empty() &&
        (!SocketAddress(source, 0, &from, &fromLen) || from.ss_family != to.ss_family ||
         bind(s.fd, reinterpret_cast<sockaddr *>(&from), fromLen) != 0)) {
        return error->Fail(Cause::kUnreachable, "PCP: cannot send from " + source + ": " + std::strerror(errno));
    }
    if (s.fd < 0 || connect(s.fd, reinterpret_cast<sockaddr *>(&to), toLen) != 0) {
        return error->Fail(Cause::kUnreachable, std::string("PCP: cannot reach ") + router + ": " + std::strerror(errno));
    }
    sockaddr_storage me{};
    socklen_t len = sizeof me;
    getsockname(s.fd, reinterpret_cast<sockaddr *>(&me), &len);
    std::vector<uint8_t> packet(request, request + size);
    if (me.ss_family == AF_INET6) {
        std::memcpy(packet.data() + 8, &reinterpret_cast<sockaddr_in6 *>(&me)->sin6_addr, 16);
    } else {
        *self = reinterpret_cast<sockaddr_in *>(&me)->sin_addr;
        PutV4Mapped(packet.data() + 8, *self);
    }
    // The client address inside the request is the one the router sees us come from.
    long long deadline = MonotonicMs() + timeoutMs;
    int retryMs = kFirstRetryMs;
    long long nextSend = 0;
    for (;;) {
        long long now = MonotonicMs();
        if (now >= deadline) {
            return error->Fail(Cause::kTimedOut,
                               "PCP: no answer from " + router + " within " + std::to_string(timeoutMs) + " ms");
        }
        if (now >= nextSend) {
            if (send(s.fd, packet.data(), packet.size(), 0) < 0 && errno == ECONNREFUSED) {
                return error->Fail(Cause::kUnreachable,
                                   "PCP: " + router + " refuses port " + std::to_string(kPort) + " (no PCP server)");
            }
            nextSend = now + retryMs;
            retryMs *= 2;
        }
        pollfd p{s.fd, POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::max<long long>(1, std::min(deadline, nextSend) - now)));
        uint8_t reply[1100];
        ssize_t n = recv(s.fd, reply, sizeof reply, MSG_DONTWAIT);
        if (n < 0 && errno == ECONNREFUSED) {
            return error->Fail(Cause::kUnreachable,
                               "PCP: " + router + " refuses port " + std::to_string(kPort) + " (no PCP server)");
        }
        // The refusal is this answer's own: what the caller's record held before says nothing of it.
        Failure refusal;
        if (n >= static_cast<ssize_t>(kHeader) && accept(reply, static_cast<std::size_t>(n), &refusal)) {
            if (!refusal.Failed()) { return true; }
            *error = refusal;
            return false;
        }
    }
}

// The MAP request's own part: lifetime, nonce, protocol and ports. Address fields and options
// are the caller's.
bool MapRequest(uint8_t *req, int lifetime, std::string *nonce, const std::string &proto, int internal, int external,
                Failure *error) {
    req[0] = kVersion;
    req[1] = kOpMap;
    Put32(req + 4, static_cast<uint32_t>(lifetime));
    uint8_t *map = req + kHeader;
    if (!MakeNonce(nonce, map, error)) { return false; }
    map[12] = proto == "udp" ? 17 : 6;
    map[16] = static_cast<uint8_t>(internal >> 8);
    map[17] = static_cast<uint8_t>(internal);
    map[18] = static_cast<uint8_t>(external >> 8);
    map[19] = static_cast<uint8_t>(external);
    return true;
}

// Sends a MAP request and takes the answer to it: the same nonce, protocol and inside port.
bool SendMap(const std::string &router, const std::string &source, const uint8_t *req, std::size_t size, bool v6,
             int timeoutMs, Granted *out, Failure *error) {
    const uint8_t *map = req + kHeader;
    const int internal = (map[16] << 8) | map[17];
    in_addr self{};
    auto accept = [&](const uint8_t *r, std::size_t n, Failure *why) {
        if (n < kHeader + kMapPayload || r[0] != kVersion || r[1] != (0x80 | kOpMap) ||
            std::memcmp(r + kHeader, map, 12) != 0 || r[kHeader + 12] != map[12] ||
            ((r[kHeader + 16] << 8) | r[kHeader + 17]) != internal) {
            return false;  // not the answer to this request
        }
        out->lifetime = static_cast<int>(Get32(r + 4));
        out->epoch = Get32(r + 8);
        out->external = (r[kHeader + 18] << 8) | r[kHeader + 19];
        char ip[INET6_ADDRSTRLEN] = {};
        if (v6) {
            inet_ntop(AF_INET6, r + kHeader + 20, ip, sizeof ip);
        } else {
            inet_ntop(AF_INET, r + kHeader + 32, ip, sizeof ip);
        }
        out->externalIp = ip;
        out->refusal = r[3];
        if (r[3] != 0) { *why = Refusal(r[3]); }
        return true;
    };
    return Exchange(router, req, size, timeoutMs, &self, accept, error, source);
}

}  // namespace

bool PcpMap(const std::string &router, const std::string &host, const std::string &proto, int internal,
            int external, int lifetime, std::string *nonce, int timeoutMs, Granted *out, Failure *error) {
    uint8_t req[kHeader + kMapPayload + 20] = {};
    std::size_t size = kHeader + kMapPayload;
    if (!MapRequest(req, lifetime, nonce, proto, internal, external, error)) { return false; }
    in_addr any{};
    PutV4Mapped(req + kHeader + 20, any);
    in_addr target{};
    if (inet_pton(AF_INET, host.c_str(), &target) != 1) {
        return error->Fail(Cause::kInvalid, "\"" + host + "\" is not an IPv4 address");
    }
    if (host != LocalAddressTowards(router, kPort)) {
        uint8_t *opt = req + size;
        opt[0] = kOptionThirdParty;
        opt[3] = 16;
        PutV4Mapped(opt + 4, target);
        size += 20;
    }
    return SendMap(router, "", req, size, false, timeoutMs, out, error);
}

bool PcpMap6(const std::string &router6, const std::string &host6, const std::string &proto, int port, int lifetime,
             std::string *nonce, int timeoutMs, Granted *out, Failure *error) {
    // No translation in IPv6: the outside port is the inside one; the suggested address stays ::.
    uint8_t req[kHeader + kMapPayload] = {};
    if (!MapRequest(req, lifetime, nonce, proto, port, port, error)) { return false; }
    return SendMap(router6, host6, req, sizeof req, true, timeoutMs, out, error);
}

bool PcpAnnounce(const std::string &router, int timeoutMs, Granted *out, Failure *error) {
    uint8_t req[kHeader] = {};
    req[0] = kVersion;
    req[1] = kOpAnnounce;
    in_addr self{};
    auto accept = [&](const uint8_t *r, std::size_t, Failure *why) {
        if (r[1] != (0x80 | kOpAnnounce)) { return false; }
        if (r[0] != kVersion) {
            *why = Failure(Cause::kUnsupported, "PCP: the router speaks version " + std::to_string(r[0]));
            return true;
        }
        out->epoch = Get32(r + 8);
        if (r[3] != 0) { *why = Refusal(r[3]); }
        return true;
    };
    return Exchange(router, req, sizeof req, timeoutMs, &self, accept, error);
}

}  // namespace tovu::portmap
