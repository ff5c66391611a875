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

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/internal/address.h"
#include "portmap/exchange.h"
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

// The result code is the index, so the order of the texts matters; codes past 13 give "unknown
// result".
const char *ResultText(int code) {
    static const char *const kTexts[] = {"success", "unsupported version", "not authorized", "malformed request",
                                         "unsupported opcode", "unsupported option", "malformed option",
                                         "network failure", "no resources", "unsupported protocol",
                                         "user exceeded quota", "cannot provide external address",
                                         "address mismatch", "excessive remote peers"};
    return code >= 0 && code < static_cast<int>(sizeof kTexts / sizeof kTexts[0]) ? kTexts[code] : "unknown result";
}

// Writes a as ::ffff:a.b.c.d, 16 bytes; a is already in network order and is copied as it is.
void PutV4Mapped(uint8_t *at, in_addr a) {
    std::memset(at, 0, 16);
    at[10] = 0xff;
    at[11] = 0xff;
    std::memcpy(at + 12, &a, 4);
}

// Goes through memcpy because at may be unaligned; 3600 becomes 00 00 0e 10.
void Put32(uint8_t *at, uint32_t v) {
    v = htonl(v);
    std::memcpy(at, &v, 4);
}

// The length check comes first so that no pair is read past the end: n = 12 needs exactly 24
// digits. After a false return, out may be partly written.
bool HexToBytes(const std::string &hex, uint8_t *out, std::size_t n) {
    if (hex.size() != n * 2) { return false; }
    for (std::size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) { return false; }
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// Closes the descriptor on every early return; -1 means none was opened.
struct Socket {
    int fd = -1;
    ~Socket() {
        if (fd >= 0) { close(fd); }
    }
};

// The common part of a reply to opcode op (RFC 6887: version 2, the response bit, a length of
// 24 to 1100 bytes in words) and at least length bytes.
Verdict Header(const uint8_t *r, std::size_t n, uint8_t op, std::size_t length, Failure *why, int *refusal) {
    if (n < 2) {
        why->text = "an answer cut to " + std::to_string(n) + " bytes";
        return Verdict::Bad;
    }
    if (r[1] != (0x80 | op)) { return Verdict::Other; }  // an answer to another request
    if (r[0] != kVersion) {
        why->text = "the router answers in version " + std::to_string(r[0]) + ", not PCP's 2";
        return Verdict::Bad;
    }
    if (n < length || n % 4 != 0) {
        why->text = "an answer of " + std::to_string(n) + " bytes, not one of PCP's of " + std::to_string(length) +
                    " bytes or more in whole words";
        return Verdict::Bad;
    }
    if (r[3] != 0) {
        *refusal = r[3];
        *why = Failure(r[3] == 1 || r[3] == 4 ? Cause::kUnsupported : Cause::kRefused,
                       "the router refused: result " + std::to_string(r[3]) + " (" + ResultText(r[3]) + ")");
    }
    return Verdict::Take;
}

// Sends request from a socket of its own, with the client address set to the one the router
// sees us come from, and waits for the answer judge takes. source, when given, is the address
// the request goes out from (an IPv6 pinhole's own: the router opens it only for the asker).
template <typename Judge>
bool Ask(const std::string &router, const std::string &source, const uint8_t *request, std::size_t size,
         int timeoutMs, Judge judge, Failure *error) {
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
        PutV4Mapped(packet.data() + 8, reinterpret_cast<sockaddr_in *>(&me)->sin_addr);
    }
    auto send = [&] { return ::send(s.fd, packet.data(), packet.size(), 0) >= 0; };
    return Exchange("PCP", router, s.fd, kPort, timeoutMs, send, judge, error);
}

// The MAP request's own part: lifetime, nonce (made afresh when the record has none), protocol
// and ports. Address fields and options are the caller's.
bool MapRequest(uint8_t *req, int lifetime, std::string *nonce, const std::string &proto, int internal, int external,
                Failure *error) {
    req[0] = kVersion;
    req[1] = kOpMap;
    Put32(req + 4, static_cast<uint32_t>(lifetime));
    uint8_t *map = req + kHeader;
    if (nonce->empty() && (*nonce = NewPcpNonce()).empty()) { return error->Fail(Cause::kFailed, "PCP: no random nonce"); }
    if (!HexToBytes(*nonce, map, 12)) { return error->Fail(Cause::kInvalid, "PCP: damaged nonce in our record"); }
    map[12] = proto == "udp" ? 17 : 6;
    map[16] = static_cast<uint8_t>(internal >> 8);
    map[17] = static_cast<uint8_t>(internal);
    map[18] = static_cast<uint8_t>(external >> 8);
    map[19] = static_cast<uint8_t>(external);
    return true;
}

// The outside address a MAP answer names, of the family asked ("" when it is of the other).
std::string AnsweredAddress(const uint8_t *address, bool v6) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mapped = std::memcmp(address, kMapped, sizeof kMapped) == 0;
    char ip[INET6_ADDRSTRLEN] = {};
    if (v6 && !mapped) {
        inet_ntop(AF_INET6, address, ip, sizeof ip);
    } else if (!v6 && mapped) {
        inet_ntop(AF_INET, address + 12, ip, sizeof ip);
    }
    return ip;
}

// Sends a MAP request and takes the answer to it: the same nonce, protocol and inside port, in
// full. A refusal still tells the epoch and, where the router says it, its outside address.
bool SendMap(const std::string &router, const std::string &source, const uint8_t *req, std::size_t size, bool v6,
             int timeoutMs, Granted *out, Failure *error) {
    const uint8_t *map = req + kHeader;
    const int internal = (map[16] << 8) | map[17];
    const int external = (map[18] << 8) | map[19];
    const int lifetime = static_cast<int>(Get32(req + 4));
    const std::string proto = map[12] == 17 ? "udp" : "tcp";
    *out = Granted{};
    auto judge = [&](const uint8_t *r, std::size_t n, Failure *why) {
        int refusal = 0;
        Verdict v = Header(r, n, kOpMap, kHeader + kMapPayload, why, &refusal);
        if (v != Verdict::Take) { return v; }
        if (std::memcmp(r + kHeader, map, 12) != 0 || r[kHeader + 12] != map[12] ||
            ((r[kHeader + 16] << 8) | r[kHeader + 17]) != internal) {
            why->Clear();
            return Verdict::Other;  // not the answer to this request
        }
        const std::string address = AnsweredAddress(r + kHeader + 20, v6);
        if (why->Failed()) {
            out->refusal = refusal;
            out->epoch = Get32(r + 8);
            out->externalIp = address;
            return v;
        }
        if (address.empty()) {
            why->text = v6 ? "the router answered an IPv6 mapping with an external address that is not IPv6"
                           : "the router answered an IPv4 mapping with an external address that is not IPv4";
            return Verdict::Bad;
        }
        uint32_t granted = Get32(r + 4);
        *why = LifetimeFault(lifetime, granted, internal, external, proto);
        out->lifetime = static_cast<int>(std::min<uint32_t>(granted, INT_MAX));
        out->epoch = Get32(r + 8);
        out->external = (r[kHeader + 18] << 8) | r[kHeader + 19];
        out->externalIp = address;
        return Verdict::Take;
    };
    return Ask(router, source, req, size, timeoutMs, judge, error);
}

}  // namespace

std::string NewPcpNonce() {
    uint8_t raw[12];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) { return {}; }
    char hex[25] = {};
    for (int i = 0; i < 12; ++i) { std::snprintf(hex + 2 * i, 3, "%02x", raw[i]); }
    return hex;
}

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
    *out = Granted{};
    auto judge = [&](const uint8_t *r, std::size_t n, Failure *why) {
        Verdict v = Header(r, n, kOpAnnounce, kHeader, why, &out->refusal);
        if (v == Verdict::Take) { out->epoch = Get32(r + 8); }
        return v;
    };
    return Ask(router, "", req, sizeof req, timeoutMs, judge, error);
}

}  // namespace tovu::portmap
