// pfctl reach: whether the router's forwards reach this appliance from the internet, asked of
// a check service outside (portmap_reach_service). It connects back to the address our request
// comes from, on each enabled rule's router ports, with a one-time token. Where nothing listens on
// a rule's inside port here, pfctl listens there itself for the check (TCP, and UDP echoing the
// token), so an answer proves the whole way in.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <tovu/core.h>

#include "lib/internal/address.h"
#include "lib/internal/clock.h"
#include "lib/internal/holders.h"
#include "lib/internal/shown.h"
#include "lib/internal/text.h"
#include "pfctl.h"
#include "rules.h"
#include "tools/reach/reach_wire.h"

namespace pfctl {

namespace {

constexpr int kNoService = 6;
constexpr int kUnknown = 5;
constexpr int kConnectMs = 5000;

using tovu::Fd;
using tovu::NowMs;

// One port the service is asked about, and the rule it belongs to.
struct Port {
    std::string proto;
    int outside = 0;  // the router's port (for IPv6 the inside one: a pinhole translates nothing)
    int inside = 0;   // the host's
    std::size_t rule = 0;
    int family = 4;
    bool held = false;  // pfctl listens on the inside port for the check
    std::string result = "unknown";
};

struct Rule {
    std::string id;
    std::string label;  // the id, and the name when it has one, fit to print
    bool ours = true;   // its IPv4 host is this appliance, so pfctl can listen for it
    bool has4 = true;   // not a rule for IPv6 alone
    bool has6 = false;  // it names an IPv6 address (s_ip6)
    std::string named6; // as the rule names it ("auto" too)
    std::string host6;  // that address, this appliance's own; empty when it cannot be checked
    std::string why6;   // why not, then
};

std::vector<int> Expand(const std::string &list) {
    std::vector<int> ports;
    tovu::ForEachCommaItem(list, [&](std::string_view view) {
        const std::string item(view);
        int a = 0, b = 0;
        if (std::sscanf(item.c_str(), "%d-%d", &a, &b) != 2) { b = a = std::atoi(item.c_str()); }
        if (a > b) { std::swap(a, b); }
        for (int p = a; p >= 1 && p <= b && p <= 65535; ++p) { ports.push_back(p); }
        return true;
    });
    return ports;
}

// A listener on the inside port where nothing listens yet (IPv6: on the address itself); an
// invalid Fd where something does.
Fd Hold(const std::string &proto, int port, const std::string &host6) {
    sockaddr_storage a{};
    socklen_t len = 0;
    if (host6.empty()) {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *a4;
    } else {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host6.c_str(), &a6->sin6_addr) != 1) { return Fd(); }
        len = sizeof *a6;
    }
    Fd s(socket(a.ss_family, (proto == "udp" ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A check just before leaves the port in TIME_WAIT; a program listening there still keeps it.
    int one = 1;
    if (s.fd >= 0 && proto == "tcp") { setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one); }
    if (s.fd < 0 || bind(s.fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || (proto == "tcp" && listen(s.fd, 8) != 0)) {
        return Fd();
    }
    return s;
}

bool ServiceAddress(const std::string &text, sockaddr_storage *to, socklen_t *len) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) { return false; }
    std::string host = text.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') { host = host.substr(1, host.size() - 2); }
    int port = std::atoi(text.c_str() + colon + 1);
    if (port < 1 || port > 65535) { return false; }
    *to = sockaddr_storage{};
    auto *a4 = reinterpret_cast<sockaddr_in *>(to);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(to);
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *a4;
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        *len = sizeof *a6;
        return true;
    }
    return false;
}

// Asks the service and answers the probes that reach pfctl's own listeners meanwhile. The
// service's lines, or empty with the reason.
std::vector<std::string> Ask(const sockaddr_storage &to, socklen_t len, const std::string &source,
                             const std::string &request, const std::string &payload, std::vector<Fd> &listeners,
                             const std::vector<std::string> &kinds, std::string *why) {
    std::vector<std::string> lines;
    Fd s(socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd < 0) {
        *why = std::strerror(errno);
        return lines;
    }
    // The service connects back to the address that asks: the request goes out from the very
    // address to be checked.
    if (!source.empty()) {
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, source.c_str(), &from.sin6_addr) != 1 ||
            bind(s.fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            *why = "cannot ask from " + source + ": " + std::strerror(errno);
            return lines;
        }
    }
    const long long connectBy = NowMs() + kConnectMs;
    if (connect(s.fd, reinterpret_cast<const sockaddr *>(&to), len) != 0 && errno != EINPROGRESS) {
        *why = std::strerror(errno);
        return lines;
    }
    pollfd c{s.fd, POLLOUT, 0};
    int soError = 0;
    socklen_t elen = sizeof soError;
    // Never below zero: a negative wait is poll's "for ever".
    if (poll(&c, 1, static_cast<int>(std::max(0LL, connectBy - NowMs()))) <= 0) {
        *why = "no connection within " + std::to_string(kConnectMs / 1000) + " s";
        return lines;
    }
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soError, &elen);
    if (soError != 0) {
        *why = std::strerror(soError);
        return lines;
    }
    if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        *why = "it took no request";
        return lines;
    }
    std::string answer;
    std::vector<Fd> accepted;
    std::map<int, std::string> got;  // accepted connection -> what it sent so far
    const long long deadline = NowMs() + reach::kRequestMs + reach::kProbeMs + 2000;
    while (answer.find("END\n") == std::string::npos) {
        long long left = deadline - NowMs();
        if (left <= 0) {
            *why = "no answer within " + std::to_string((reach::kRequestMs + reach::kProbeMs + 2000) / 1000) + " s";
            return {};
        }
        std::vector<pollfd> fds = {{s.fd, POLLIN, 0}};
        for (const Fd &l : listeners) { fds.push_back({l.fd, POLLIN, 0}); }
        for (const Fd &a : accepted) { fds.push_back({a.fd, POLLIN, 0}); }
        poll(fds.data(), fds.size(), static_cast<int>(left));
        // Connections accepted below were not polled this time round.
        const std::size_t polled = accepted.size();
        if (fds[0].revents != 0) {
            char buf[1024];
            ssize_t n = recv(s.fd, buf, sizeof buf, 0);
            if (n <= 0) { break; }
            answer.append(buf, static_cast<std::size_t>(n));
            if (answer.size() > 65536) {
                *why = "it answered more than a reach answer holds";
                return {};
            }
        }
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (fds[1 + i].revents == 0) { continue; }
            if (kinds[i] == "tcp") {
                int a = accept4(listeners[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (a >= 0) { accepted.emplace_back(a); }
            } else {
                // The token comes back to whoever sent it, and only the token.
                char buf[256];
                sockaddr_storage from{};
                socklen_t flen = sizeof from;
                ssize_t n = recvfrom(listeners[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
                if (n > 0 && std::string(buf, static_cast<std::size_t>(n)) == payload) {
                    sendto(listeners[i].fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr *>(&from),
                           flen);
                }
            }
        }
        for (std::size_t i = 0; i < polled; ++i) {
            if (fds[1 + listeners.size() + i].revents == 0) { continue; }
            char buf[256];
            ssize_t n = recv(accepted[i].fd, buf, sizeof buf, 0);
            std::string &text = got[accepted[i].fd];
            if (n > 0) { text.append(buf, static_cast<std::size_t>(n)); }
            if (text == payload) { send(accepted[i].fd, payload.data(), payload.size(), MSG_NOSIGNAL); }
            if (n <= 0 || text.size() >= payload.size()) {
                got.erase(accepted[i].fd);
                accepted.erase(accepted.begin() + static_cast<std::ptrdiff_t>(i));
                break;  // the poll set no longer matches
            }
        }
    }
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = answer.find('\n', pos);
        if (end == std::string::npos) { break; }
        lines.push_back(answer.substr(pos, end - pos));
        pos = end + 1;
    }
    if (lines.empty() || lines.back() != "END") {
        // The service's own words, from the network.
        *why = lines.empty() ? "it closed without an answer" : tovu::Shown(lines.front().substr(0, 200));
        return {};
    }
    return lines;
}

// The service's address for each family: the setting lists one or two, separated by commas.
struct Services {
    sockaddr_storage v4{}, v6{};
    socklen_t len4 = 0, len6 = 0;
};

bool ReadServices(const std::string &text, Services *out) {
    bool ok = true;
    tovu::ForEachCommaItem(text, [&](std::string_view view) {
        std::string item(view);
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (item.empty()) { return true; }
        sockaddr_storage to{};
        socklen_t len = 0;
        ok = ServiceAddress(item, &to, &len);
        if (ok && to.ss_family == AF_INET6 && out->len6 == 0) {
            out->v6 = to;
            out->len6 = len;
        } else if (ok && to.ss_family == AF_INET && out->len4 == 0) {
            out->v4 = to;
            out->len4 = len;
        }
        return ok;
    });
    return ok && (out->len4 > 0 || out->len6 > 0);
}

std::string NewToken() {
    unsigned char raw[reach::kTokenHexDigits / 2];
    if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) { return {}; }
    std::string token;
    for (unsigned char b : raw) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        token += hex;
    }
    return token;
}

// One request to the service about ports, all of one family (and for IPv6 of one address, the
// one asking): pfctl listens where nothing does meanwhile, and each port gets the service's
// result. The address the service saw, or empty with why.
std::string Check(const sockaddr_storage &to, socklen_t len, const std::string &source, const std::vector<Port *> &ports,
                  const std::vector<Rule> &rules, std::string *why) {
    std::vector<Fd> listeners;
    std::vector<std::string> kinds;
    for (Port *p : ports) {
        if (p->family == 4 && !rules[p->rule].ours) { continue; }
        Fd l = Hold(p->proto, p->inside, source);
        if (l.fd < 0) { continue; }
        p->held = true;
        kinds.push_back(p->proto);
        listeners.push_back(std::move(l));
    }
    // A fresh token for each request: an answer to another cannot pass for this one.
    const std::string token = NewToken();
    if (token.empty()) {
        *why = "no random token";
        return {};
    }
    std::string request = std::string(reach::kHello) + " " + token + "\n";
    for (const Port *p : ports) { request += p->proto + " " + std::to_string(p->outside) + "\n"; }
    request += "\n";
    const std::string payload = std::string(reach::kProbe) + " " + token + "\n";
    std::vector<std::string> lines = Ask(to, len, source, request, payload, listeners, kinds, why);
    std::string from;
    for (const std::string &line : lines) {
        char proto[8] = {}, result[16] = {};
        int port = 0;
        if (line.rfind("FROM ", 0) == 0) {
            from = tovu::Shown(line.substr(5, 45));
            continue;
        }
        if (std::sscanf(line.c_str(), "%3s %d %15s", proto, &port, result) != 3) { continue; }
        for (Port *p : ports) {
            if (p->proto == proto && p->outside == port) { p->result = result; }
        }
    }
    if (!lines.empty() && from.empty()) { from = "an address it did not say"; }
    return from;
}

// The verdict on one side of a rule from its ports' results: 0 reachable, 1 unknown, 2 not.
int Verdict(const std::vector<Port> &ports, std::size_t rule, int family, std::string *verdict) {
    *verdict = "reachable";
    int rank = 0;
    for (const Port &p : ports) {
        if (p.rule != rule || p.family != family) { continue; }
        const std::string what = std::to_string(p.outside) + "/" + p.proto;
        std::string v;
        int r = 0;
        if (p.result == "echo" || (p.result == "reachable" && p.proto == "tcp")) {
            continue;
        } else if (p.result == "refused" && p.held) {
            // pfctl listened there itself: the reset came from the router or something before it.
            v = "not reachable: a reset came back on " + what + ", not from this appliance (" +
                (family == 6 ? "the router's firewall does not let it in" : "the router does not forward it") + ")";
            r = 2;
        } else if (p.result == "refused") {
            v = "a reset came back on " + what + ": forwarded, but nothing listens on the inside port " +
                std::to_string(p.inside) + " of the host, or not forwarded at all";
            r = 2;
        } else if (p.proto == "udp" && !p.held) {
            v = "unknown: UDP answers only where something listens, and the inside port " + std::to_string(p.inside) +
                " is another program's (" + what + ")";
            r = 1;
        } else if (p.result == "silent" || p.result == "reachable") {
            v = "not reachable: nothing answered on " + what + " from outside";
            r = 2;
        } else {
            v = "unknown (" + what + ": the service did not say)";
            r = 1;
        }
        if (r > rank) {
            rank = r;
            *verdict = v;
        }
    }
    return rank;
}

}  // namespace

int CmdReach(const Args &args) {
    if (args.operands.size() > 1) { return UsageError("reach", "takes at most one router address"); }
    std::string router, problem;
    if (!RouterToApply(args.operands.empty() ? "" : args.operands[0], &router, &problem)) {
        return Error("%s", problem.c_str());
    }
    char service[256] = {};
    if (TLIBCFileGetKeyValue(kDefaultsFile, "portmap_reach_service", service, sizeof service, 0) < 1 ||
        service[0] == '\0') {
        std::printf("no check service is set (portmap_reach_service in %s): nothing was checked from "
                    "outside. docs/reach-service.md says how to host one.\n",
                    kDefaultsFile);
        return kNoService;
    }
    Services services;
    if (!ReadServices(service, &services)) {
        return Error("portmap_reach_service \"%s\" is not ADDRESS:PORT (or an IPv4 one and an [IPv6]:PORT one, "
                     "separated by a comma) with numeric addresses",
                     service);
    }

    Conf all;
    if (!ReadSettings(kRuleFile, &all, &problem)) { return Error("%s", problem.c_str()); }
    Conf mine(all ? TOVUPFRuleGetByIp(all.get(), router.c_str()) : nullptr);
    const std::string self = tovu::LocalAddressTowards(router, 80);
    std::vector<Rule> rules;
    std::vector<Port> ports;
    bool cut = false;
    for (const HashNode *r = mine.get(); r != nullptr; r = r->pNext) {
        const char *enabled = tovu::Value(r, "enabled");
        if (enabled == nullptr || std::string(enabled) != "1") { continue; }
        const char *v4 = tovu::Value(r, "ipv4");
        const char *ip6 = tovu::Value(r, "s_ip6");
        const char *sp = tovu::Value(r, "s_port");
        const char *rp = tovu::Value(r, "r_port");
        const char *sip = tovu::Value(r, "s_ip");
        const char *pr = tovu::Value(r, "protocol name");
        std::string proto = Lower(pr != nullptr ? pr : "");
        std::vector<std::string> protos = proto.rfind("tcp", 0) == 0   ? std::vector<std::string>{"tcp"}
                                          : proto.rfind("udp", 0) == 0 ? std::vector<std::string>{"udp"}
                                                                       : std::vector<std::string>{"tcp", "udp"};
        std::vector<int> inside = Expand(sp != nullptr ? sp : "");
        std::vector<int> outside = Expand(rp != nullptr && rp[0] != '\0' ? rp : (sp != nullptr ? sp : ""));
        Rule rule;
        rule.id = r->szName;
        rule.label = RuleLabel(r);
        rule.ours = sip == nullptr || sip[0] == '\0' || self == sip;
        rule.has4 = v4 == nullptr || std::string(v4) != "0";
        rule.has6 = ip6 != nullptr && ip6[0] != '\0';
        if (rule.has6) {
            // The address the rule's pinholes open, as the apply takes it.
            std::string why;
            rule.named6 = ip6;
            rule.host6 = Lower(ip6) == "auto" ? tovu::StableGlobal6(&why) : ip6;
            if (!rule.host6.empty() && !tovu::PinholeAddressOk(rule.host6, &why)) { rule.host6.clear(); }
            if (rule.host6.empty()) { rule.why6 = why; }
        }
        if (!rule.has4 && !rule.has6) { continue; }
        rules.push_back(rule);
        auto add = [&](int family, const std::vector<int> &out) {
            for (const std::string &p : protos) {
                for (std::size_t k = 0; k < out.size() && k < inside.size(); ++k) {
                    if (ports.size() >= static_cast<std::size_t>(reach::kMaxPorts) * 2) {
                        cut = true;
                        return;
                    }
                    Port port;
                    port.proto = p;
                    port.outside = out[k];
                    port.inside = inside[k];
                    port.rule = rules.size() - 1;
                    port.family = family;
                    ports.push_back(port);
                }
            }
        };
        if (rule.has4) { add(4, outside); }
        if (!rule.host6.empty()) { add(6, inside); }
    }
    if (rules.empty()) {
        std::printf("%s has no enabled rule to check\n", router.c_str());
        return 0;
    }

    // One request for IPv4, and one for each IPv6 address asked about, from that address.
    std::map<std::string, std::vector<Port *>> requests;  // "" for IPv4, else the IPv6 address
    for (Port &p : ports) {
        std::vector<Port *> &batch = requests[p.family == 4 ? std::string() : rules[p.rule].host6];
        if (batch.size() < static_cast<std::size_t>(reach::kMaxPorts)) {
            batch.push_back(&p);
        } else {
            cut = true;
        }
    }
    if (cut) { std::printf("only the first %d ports of each family are checked\n", reach::kMaxPorts); }
    std::map<std::string, std::string> unknown;  // per request: why the service could not tell
    bool away = false;
    for (auto &[source, batch] : requests) {
        const bool v6 = !source.empty();
        std::string why;
        if (v6 ? services.len6 == 0 : services.len4 == 0) {
            unknown[source] = std::string("portmap_reach_service names no ") + (v6 ? "IPv6" : "IPv4") +
                              " address of the check service";
            continue;
        }
        std::string from = Check(v6 ? services.v6 : services.v4, v6 ? services.len6 : services.len4, source, batch,
                                 rules, &why);
        if (from.empty()) {
            unknown[source] = "the check service could not tell: " + why;
            away = true;
            continue;
        }
        std::printf("the check service sees this appliance come from %s\n", from.c_str());
        // It connects back to whom it sees: another address than the one asking is not the pinhole's.
        if (v6 && from != source) {
            unknown[source] = "the check service sees the request come from " + from + ", not from " + source +
                              " (an IPv6 translation on the way): it cannot reach the pinhole's address";
        }
    }
    if (away && unknown.size() == requests.size()) {
        std::printf("the check service %s could not tell (%s): whether %s's forwards reach this appliance "
                    "is unknown\n",
                    service, unknown.begin()->second.c_str(), router.c_str());
    }

    int status = 0;
    auto count = [&](int rank) {
        if (rank == 2) {
            status = kFailed;
        } else if (rank == 1 && status == 0) {
            status = kUnknown;
        }
    };
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Rule &rule = rules[i];
        std::string verdict;
        if (rule.has4) {
            int rank = Verdict(ports, i, 4, &verdict);
            if (auto u = unknown.find(""); u != unknown.end()) {
                verdict = "unknown: " + u->second;
                rank = 1;
            }
            std::printf("rule %s: %s\n", rule.label.c_str(), verdict.c_str());
            count(rank);
        } else {
            std::printf("rule %s: for IPv6 alone\n", rule.label.c_str());
        }
        if (!rule.has6) { continue; }
        int rank = 1;
        if (rule.host6.empty()) {
            verdict = "unknown: " + rule.why6;
        } else if (auto u = unknown.find(rule.host6); u != unknown.end()) {
            verdict = "unknown: " + u->second;
        } else {
            rank = Verdict(ports, i, 6, &verdict);
        }
        std::printf("  IPv6 [%s]: %s\n", (rule.host6.empty() ? rule.named6 : rule.host6).c_str(), verdict.c_str());
        count(rank);
    }
    return status;
}

}  // namespace pfctl
