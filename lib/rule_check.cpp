/*
 * Turns a rule's port forwarding settings into checked numbers and finds rules that ask for the
 * same outside port. ReadRule has ParsePorts split the two port lists, then pairs their items by
 * position into the spans of a RuleAsk. OutsidePorts::Take compares those spans with the ones it
 * accepted earlier, held per protocol in tcp_ and udp_, and records them only when nothing
 * overlaps.
 */
#include "lib/rule_check.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <tovu/core.h>

#include "lib/internal/holders.h"
#include "lib/internal/text.h"

namespace tovu {

bool IsPortNumber(std::string_view text, int *port) {
    // Five digits at most keep n at or below 99999, so the sum cannot overflow. Leading zeros
    // pass: "00080" is 80.
    if (text.empty() || text.size() > 5) { return false; }
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') { return false; }
        n = n * 10 + (c - '0');
    }
    *port = n;
    // *port is already written when the range test fails, as with "70000", so it counts only after
    // true.
    return n >= 1 && n <= 65535;
}

// Items are appended to the vector, and those read before a bad one stay in it. Empty items are
// skipped, so "80,,90" gives two.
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
            // A range written backwards is accepted: "90-80" becomes 80 to 90. An item such as
            // "80-80" still counts as a range.
            if (ok && p.low > p.high) { std::swap(p.low, p.high); }
        }
        if (!ok) {
            *why = std::string("\"").append(item.substr(0, 32)).append("\" is not a port (1 to 65535) or a range of ports");
            return false;
        }
        items->push_back(p);
        return true;
    });
    // Text that is empty or only commas never reaches the callback, so ok is still true here.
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
        // 0xc0 and 0xc1 could only begin overlong forms, and bytes above 0xf4 only code points
        // beyond U+10FFFF. The last test refuses a sequence cut off by the end of the name.
        if (more < 0 || c == 0xc0 || c == 0xc1 || c > 0xf4 || i + more >= name.size()) {
            return false;
        }
        for (int k = 1; k <= more; ++k) {
            if ((static_cast<unsigned char>(name[i + k]) & 0xc0) != 0x80) { return false; }
        }
        // This lands on the sequence's last byte; the loop's own step then moves to the next
        // character.
        i += more;
    }
    return true;
}

long RuleAsk::Forwards() const {
    long ports = 0;
    // Both ends count: 8000 to 8009 is 10 ports, which makes 20 forwards when tcp and udp are both
    // set.
    for (const PortSpan &s : spans) { ports += s.outsideHigh - s.outsideLow + 1; }
    return ports * ((tcp ? 1 : 0) + (udp ? 1 : 0));
}

// *ask is reset first and filled as the checks pass, so after a refusal it may hold part of the
// rule.
bool ReadRule(const HashNode *rule, const char *ownAddress, RuleAsk *ask, std::string *why) {
    auto refuse = [&](std::string text) {
        *why = std::move(text);
        return false;
    };
    *ask = RuleAsk{};
    const char *proto = Value(rule, "protocol name");
    const char *sip = Value(rule, "s_ip");
    const char *sport = Value(rule, "s_port");
    const char *rport = Value(rule, "r_port");
    if (!IsSafeName(rule->szName)) { return refuse("the rule's name holds control characters, \"]\" or bytes that are not UTF-8"); }
    if (proto == nullptr) { return refuse("the rule has no protocol name"); }
    for (const char *c = proto; *c != '\0'; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) { return refuse("protocol name holds control characters"); }
    }
    // Each protocol is switched off only by the other's prefix, so a value that begins with
    // neither asks for both.
    ask->tcp = !StartsWithNoCase(proto, "udp");
    ask->udp = !StartsWithNoCase(proto, "tcp");
    if (sip != nullptr && !IsDottedIpv4(sip)) { return refuse("s_ip is not a dotted IPv4 address"); }
    if (sip != nullptr && !IsHostAddress(sip)) {
        return refuse(std::string("s_ip ") + sip + " names no single host (this network, broadcast or multicast)");
    }
    if (sip == nullptr && (ownAddress == nullptr || !IsDottedIpv4(ownAddress))) {
        return refuse("the rule has no s_ip and this machine's own address is not known");
    }
    ask->host = sip != nullptr ? sip : ownAddress;
    std::vector<PortItem> hostPorts, routerPorts;
    std::string reason;
    if (sport == nullptr || !ParsePorts(sport, &hostPorts, &reason)) { return refuse("s_port: " + (sport ? reason : "missing")); }
    if (rport == nullptr || !ParsePorts(rport, &routerPorts, &reason)) { return refuse("r_port: " + (rport ? reason : "missing")); }
    if (hostPorts.size() != routerPorts.size()) { return refuse("s_port and r_port hold different numbers of items"); }
    for (std::size_t i = 0; i < hostPorts.size(); ++i) {
        const PortItem &a = hostPorts[i];
        const PortItem &b = routerPorts[i];
        // Sizes must match for ports to map one to one: 8000-8010 fits 9000-9010, as both differ
        // by 10. A single port and a range do not pair, even "80" with "80-80".
        if (a.range != b.range || a.high - a.low != b.high - b.low) {
            return refuse("item " + std::to_string(i + 1) + " of s_port and r_port differ in size");
        }
        // The inside high end is not stored, since it follows from the equal sizes.
        ask->spans.push_back(PortSpan{b.low, b.high, a.low, a.range});
    }
    return true;
}

// All checks come before the first write, so a refused rule leaves the maps and rules_ unchanged.
bool OutsidePorts::Take(const RuleAsk &ask, const std::string &rule, std::string *why) {
    // The held span with the greatest lowest port at or below high is the only one that can
    // overlap [low, high]: the others end before it begins.
    auto clash = [](const std::map<int, Held> &held, const PortSpan &s, int *port) -> const Held * {
        // With 80-90 and 100-110 held and 85-95 asked for, this finds 100, the step back gives 80,
        // and the clash is reported at port 85. It relies on held spans of one protocol not
        // overlapping each other.
        auto it = held.upper_bound(s.outsideHigh);
        if (it == held.begin()) { return nullptr; }
        --it;
        if (it->second.high < s.outsideLow) { return nullptr; }
        *port = std::max(it->first, s.outsideLow);
        return &it->second;
    };
    for (std::size_t i = 0; i < ask.spans.size(); ++i) {
        const PortSpan &s = ask.spans[i];
        for (const auto &[on, held, name] : {std::tuple{ask.tcp, &tcp_, "tcp"}, std::tuple{ask.udp, &udp_, "udp"}}) {
            int port = 0;
            const Held *h = on ? clash(*held, s, &port) : nullptr;
            if (h != nullptr) {
                *why = "outside port " + std::to_string(port) + "/" + name + " is asked for by rule " + rules_[h->rule] +
                       " too";
                return false;
            }
        }
        // The rule's own spans are not in the maps yet, so each is compared with those before it.
        // 80-90 and 90-95 meet at port 90.
        for (std::size_t j = 0; j < i; ++j) {
            const PortSpan &e = ask.spans[j];
            if (e.outsideLow <= s.outsideHigh && s.outsideLow <= e.outsideHigh) {
                *why = "outside port " + std::to_string(std::max(e.outsideLow, s.outsideLow)) +
                       " is in r_port twice";
                return false;
            }
        }
    }
    // The name goes in first, so that rules_.size() - 1 is its index; a later clash uses that
    // index to name this rule.
    rules_.push_back(rule);
    for (const PortSpan &s : ask.spans) {
        if (ask.tcp) { tcp_[s.outsideLow] = Held{s.outsideHigh, rules_.size() - 1}; }
        if (ask.udp) { udp_[s.outsideLow] = Held{s.outsideHigh, rules_.size() - 1}; }
    }
    return true;
}

}  // namespace tovu
