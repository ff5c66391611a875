#include "lib/rule_check.h"

#include <arpa/inet.h>

#include <utility>

#include <tovu/core.h>

#include "lib/internal/holders.h"
#include "lib/internal/text.h"

namespace tovu {

bool IsDottedIpv4(std::string_view text) {
    if (text.empty() || text.size() > 15) { return false; }
    in_addr addr{};
    std::string copy(text);
    if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) { return false; }
    char back[INET_ADDRSTRLEN] = {};
    // inet_pton takes no leading zeros or short forms, but say so plainly: one form only.
    return inet_ntop(AF_INET, &addr, back, sizeof back) != nullptr && copy == back;
}

bool IsPortNumber(std::string_view text, int *port) {
    if (text.empty() || text.size() > 5) { return false; }
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') { return false; }
        n = n * 10 + (c - '0');
    }
    *port = n;
    return n >= 1 && n <= 65535;
}

bool ParsePorts(std::string_view text, std::vector<PortItem> *items, std::string *why) {
    bool ok = true;
    ForEachCommaItem(text, [&](std::string_view item) {
        PortItem p;
        std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            ok = IsPortNumber(item, &p.low);
            p.high = p.low;
        } else {
            p.range = true;
            ok = IsPortNumber(item.substr(0, dash), &p.low) && IsPortNumber(item.substr(dash + 1), &p.high);
            if (ok && p.low > p.high) { std::swap(p.low, p.high); }
        }
        if (!ok) {
            *why = std::string("\"").append(item.substr(0, 32)).append("\" is not a port (1 to 65535) or a range of ports");
            return false;
        }
        items->push_back(p);
        return true;
    });
    if (ok && items->empty()) {
        *why = "no port";
        return false;
    }
    return ok;
}

bool IsSafeName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '[' || name.front() == ' ') { return false; }
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == ']') { return false; }
        if (c < 0x80) { continue; }
        int more = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
        if (more < 0 || c == 0xc0 || c == 0xc1 || c > 0xf4 || i + more >= name.size()) {
            return false;
        }
        for (int k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) { return false; }
        }
        i += more;
    }
    return true;
}

bool CheckRule(const HashNode *rule, const char *ownAddress, std::string *why) {
    auto refuse = [&](std::string text) {
        *why = std::move(text);
        return false;
    };
    const char *proto = Value(rule, "protocol name");
    const char *sip = Value(rule, "s_ip");
    const char *sport = Value(rule, "s_port");
    const char *rport = Value(rule, "r_port");
    if (!IsSafeName(rule->szName)) { return refuse("the rule's name holds control characters, \"]\" or bytes that are not UTF-8"); }
    if (proto == nullptr || !TOVUPFIsValidProto(proto)) { return refuse("protocol name must be tcp, udp or all"); }
    if (sip != nullptr && !IsDottedIpv4(sip)) { return refuse("s_ip is not a dotted IPv4 address"); }
    if (sip == nullptr && (ownAddress == nullptr || !IsDottedIpv4(ownAddress))) {
        return refuse("the rule has no s_ip and this machine's own address is not known");
    }
    std::vector<PortItem> hostPorts, routerPorts;
    std::string reason;
    if (sport == nullptr || !ParsePorts(sport, &hostPorts, &reason)) { return refuse("s_port: " + (sport ? reason : "missing")); }
    if (rport == nullptr || !ParsePorts(rport, &routerPorts, &reason)) { return refuse("r_port: " + (rport ? reason : "missing")); }
    if (hostPorts.size() != routerPorts.size()) { return refuse("s_port and r_port hold different numbers of items"); }
    for (std::size_t i = 0; i < hostPorts.size(); ++i) {
        const PortItem &a = hostPorts[i];
        const PortItem &b = routerPorts[i];
        if (a.range != b.range || a.high - a.low != b.high - b.low) {
            return refuse("item " + std::to_string(i + 1) + " of s_port and r_port differ in size");
        }
    }
    return true;
}

}  // namespace tovu
