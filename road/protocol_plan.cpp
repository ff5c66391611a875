// The protocol way's plan: each enabled rule as the mappings it asks for, one per port and
// protocol, refused before anything is sent when it cannot be mapped as it stands.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <tovu/core.h>

#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "road/protocol_run.h"

namespace tovu::road {

using namespace tovu::portmap;

namespace {

bool IsIpv4(const std::string &text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

bool ProtocolRun::Invalid(int index, const std::string &why) {
    outcomes_[static_cast<std::size_t>(index)].invalid = true;
    outcomes_[static_cast<std::size_t>(index)].reason = why;
    PF_ERR("rule %s for %s: %s", report_->pRules[index].szRule, ip_.c_str(), why.c_str());
    return false;
}

void ProtocolRun::PlanRule(const HashNode *rule, int index) {
    TOVUPFRuleReport &r = report_->pRules[index];
    CopyFixed(r.szRule, sizeof r.szRule, rule->szName);
    const char *protoText = Value(rule, "protocol name");
    std::string proto = protoText != nullptr ? protoText : "";
    std::vector<std::string> protos;
    if (StartsWithNoCase(proto, "tcp")) {
        protos = {"tcp"};
    } else if (StartsWithNoCase(proto, "udp")) {
        protos = {"udp"};
    } else {
        protos = {"tcp", "udp"};
    }
    CopyFixed(r.szProto, sizeof r.szProto, protos.size() == 2 ? "all" : protos[0]);
    const char *sip = Value(rule, "s_ip");
    std::string host = sip != nullptr && sip[0] != '\0' ? sip : self_;
    CopyFixed(r.szHost, sizeof r.szHost, host);
    const char *sp = Value(rule, "s_port");
    const char *rp = Value(rule, "r_port");
    CopyFixed(r.szHostPorts, sizeof r.szHostPorts, sp != nullptr ? sp : "");
    if (host.empty()) {
        Invalid(index, "the rule names no host and this appliance's own address is unknown");
        return;
    }
    if (!IsIpv4(host)) {
        Invalid(index, "host \"" + host + "\" is not an IPv4 address");
        return;
    }
    std::vector<std::string> hostItems, routerItems;
    ForEachCommaItem(sp != nullptr ? sp : "", [&](std::string_view s) {
        hostItems.emplace_back(s);
        return true;
    });
    ForEachCommaItem(rp != nullptr && rp[0] != '\0' ? rp : (sp != nullptr ? sp : ""), [&](std::string_view s) {
        routerItems.emplace_back(s);
        return true;
    });
    if (hostItems.empty()) {
        Invalid(index, "the rule has no ports");
        return;
    }
    if (hostItems.size() != routerItems.size()) {
        Invalid(index, "s_port and r_port do not pair entry by entry");
        return;
    }
    std::vector<std::pair<int, int>> ports;  // router side, host side
    for (std::size_t i = 0; i < hostItems.size(); ++i) {
        int h1 = 0, h2 = 0, r1 = 0, r2 = 0;
        bool hr = hostItems[i].find('-') != std::string::npos, rr = routerItems[i].find('-') != std::string::npos;
        if (hr != rr) {
            Invalid(index, "\"" + hostItems[i] + "\" and \"" + routerItems[i] + "\" are not both ranges or both ports");
            return;
        }
        bool read = hr ? ScanIntPair(hostItems[i], &h1, &h2) == 2 && ScanIntPair(routerItems[i], &r1, &r2) == 2
                       : ParseLeadingInt(hostItems[i], &h1) && ParseLeadingInt(routerItems[i], &r1);
        if (!hr) {
            h2 = h1;
            r2 = r1;
        }
        if (h1 > h2) { std::swap(h1, h2); }
        if (r1 > r2) { std::swap(r1, r2); }
        if (!read || !TOVUPFIsValidPortNo(h1) || !TOVUPFIsValidPortNo(h2) || !TOVUPFIsValidPortNo(r1) ||
            !TOVUPFIsValidPortNo(r2)) {
            Invalid(index, "\"" + hostItems[i] + "\" or \"" + routerItems[i] + "\" is not a port from 1 to 65535");
            return;
        }
        if (h2 - h1 != r2 - r1) {
            Invalid(index, "ranges " + hostItems[i] + " and " + routerItems[i] + " differ in length");
            return;
        }
        for (int p = 0; p <= r2 - r1; ++p) { ports.push_back({r1 + p, h1 + p}); }
    }
    // Each port is a request of its own: refused before any is sent.
    std::size_t total = ports.size() * protos.size();
    if (total > static_cast<std::size_t>(settings_.maxPorts)) {
        Invalid(index, "the rule maps " + std::to_string(total) + " ports; a rule may map at most " +
                           std::to_string(settings_.maxPorts) + " (portmap_max_ports)");
        return;
    }
    std::vector<Want> mine;
    for (const std::string &pr : protos) {
        for (auto [ext, in] : ports) {
            for (const Want &w : wants_) {
                if (w.m.proto == pr && w.m.external == ext) {
                    Invalid(index, "external port " + std::to_string(ext) + "/" + pr + " is taken by rule " +
                                       report_->pRules[w.rule].szRule);
                    return;
                }
            }
            Want w;
            w.rule = index;
            w.m.router = ip_;
            w.m.method = method_;
            w.m.proto = pr;
            w.m.external = ext;
            w.m.internal = in;
            w.m.host = host;
            w.m.rule = rule->szName;
            mine.push_back(w);
        }
    }
    wants_.insert(wants_.end(), mine.begin(), mine.end());
}

void ProtocolRun::Plan(const HashNode *rules) {
    int n = 0;
    for (const HashNode *r = rules; r != nullptr; r = r->pNext) {
        const char *e = Value(r, "enabled");
        if (e != nullptr && std::strcmp(e, "1") == 0) { ++n; }
    }
    report_->nRules = n;
    report_->pRules = n > 0 ? static_cast<TOVUPFRuleReport *>(std::calloc(static_cast<std::size_t>(n),
                                                                           sizeof(TOVUPFRuleReport)))
                            : nullptr;
    if (n > 0 && report_->pRules == nullptr) {
        report_->nRules = 0;
        throw std::bad_alloc();
    }
    outcomes_.assign(static_cast<std::size_t>(n), Outcome{});
    int i = 0;
    for (const HashNode *r = rules; r != nullptr; r = r->pNext) {
        const char *e = Value(r, "enabled");
        if (e != nullptr && std::strcmp(e, "1") == 0) { PlanRule(r, i++); }
    }
}

}  // namespace tovu::road
