// A rule's IPv6 side: no address translation, so a pinhole in the router's firewall for each
// inside port on the rule's IPv6 address ("s_ip6", or this appliance's stable global address
// for "auto"). Through the IGD's IPv6 firewall service or PCP, each request sent from the very
// address it opens; our record keeps the IGD's pinhole ids and the PCP nonces, since neither
// protocol lists what it holds.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "portmap/ipv6.h"
#include "road/protocol_run.h"

namespace tovu::road {

using namespace tovu::portmap;

namespace {

constexpr const char *kNoWay6 =
    "no IPv6 way to the router: its settings name no router_ip6, and the IPv6 default route is taken for "
    "the default gateway's alone (this appliance has none, or this router is not its default gateway)";

std::string PortsText(std::vector<int> ports) {
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    std::string text;
    for (std::size_t k = 0; k < ports.size();) {
        std::size_t j = k;
        while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) { ++j; }
        if (!text.empty()) { text += ","; }
        text += std::to_string(ports[k]);
        if (j > k) { text.append("-").append(std::to_string(ports[j])); }
        k = j + 1;
    }
    return text;
}

}  // namespace

bool ProtocolRun::Invalid6(int index, const std::string &why) {
    Outcome &o = outcomes6_[static_cast<std::size_t>(index)];
    o.invalid = true;
    o.Why(Cause::kInvalid, why);
    PF_ERR("rule %s for %s (IPv6): %s", report_->rules[static_cast<std::size_t>(index)].rule.c_str(), ip_.c_str(),
           why.c_str());
    return false;
}

void ProtocolRun::PlanRule6(const HashNode *rule, int index) {
    RuleResult &r = report_->rules[static_cast<std::size_t>(index)];
    const char *ip6 = Value(rule, "s_ip6");
    if (ip6 == nullptr || ip6[0] == '\0') {
        if (r.only6) {
            r.rule = rule->szName;
            r.has6 = true;
            Invalid6(index, "the rule is for IPv6 alone (ipv4=0) and names no IPv6 address (s_ip6)");
        }
        return;
    }
    r.has6 = true;
    if (r.only6) {
        r.rule = rule->szName;
        const char *sp = Value(rule, "s_port");
        r.hostPorts = sp != nullptr ? sp : "";
        const char *pr = Value(rule, "protocol name");
        std::string p = pr != nullptr ? pr : "";
        r.proto = StartsWithNoCase(p, "tcp") ? "tcp" : StartsWithNoCase(p, "udp") ? "udp" : "all";
    }
    std::string host6 = ip6, why;
    if (EqualsNoCase(host6, "auto")) {
        host6 = StableGlobal6(&why);
        if (host6.empty()) {
            Invalid6(index, why);
            return;
        }
    } else if (!PinholeAddressOk(host6, &why)) {
        Invalid6(index, why);
        return;
    }
    r.host6 = host6;
    std::vector<int> ports;
    bool bad = false;
    const char *sp = Value(rule, "s_port");
    ForEachCommaItem(sp != nullptr ? sp : "", [&](std::string_view item) {
        int a = 0, b = 0;
        bool range = item.find('-') != std::string_view::npos;
        bool read = range ? ScanIntPair(item, &a, &b) == 2 : ParseLeadingInt(item, &a);
        if (!range) { b = a; }
        if (a > b) { std::swap(a, b); }
        if (!read || !TOVUPFIsValidPortNo(a) || !TOVUPFIsValidPortNo(b)) {
            bad = true;
            return false;
        }
        for (int p = a; p <= b; ++p) { ports.push_back(p); }
        return true;
    });
    if (bad || ports.empty()) {
        Invalid6(index, "the rule's inside ports (s_port) are not ports from 1 to 65535");
        return;
    }
    std::vector<std::string> protos = r.proto == "tcp" ? std::vector<std::string>{"tcp"}
                                      : r.proto == "udp" ? std::vector<std::string>{"udp"}
                                                         : std::vector<std::string>{"tcp", "udp"};
    if (ports.size() * protos.size() > static_cast<std::size_t>(settings_.maxPorts)) {
        Invalid6(index, "the rule opens " + std::to_string(ports.size() * protos.size()) +
                            " pinholes; a rule may open at most " + std::to_string(settings_.maxPorts) +
                            " (portmap_max_ports)");
        return;
    }
    for (const std::string &pr : protos) {
        for (int p : ports) {
            Want w;
            w.rule = index;
            w.m.router = ip_;
            w.m.method = method_;
            w.m.family = 6;
            w.m.proto = pr;
            w.m.external = p;
            w.m.internal = p;
            w.m.host = host6;
            w.m.rule = rule->szName;
            wants6_.push_back(w);
        }
    }
}

bool ProtocolRun::SkippedInDryRun6(const Want &w, const std::string &what, Outcome *o) {
    if (!options_.blDryRun) { return false; }
    Step(StepAbout{TOVUPF_STEP_WOULD_SEND, 0, 0, w.rule, w.m.rule}, "would open pinhole %s", what.c_str());
    o->notSent = true;
    o->Why(Cause::kNone, "dry run: nothing sent");
    return true;
}

int PinholeLeaseFor(const std::string &method, int lease) {
    if (method == "pcp") { return lease > 0 && lease < kPcpPinholeSeconds ? lease : kPcpPinholeSeconds; }
    return lease <= 0 || lease > kPinholeMaxLease ? kPinholeMaxLease : lease;
}

int ProtocolRun::PinholeLease() const { return PinholeLeaseFor(method_, lease_); }

bool ProtocolRun::AsksPinholes(const Igd *igd) const {
    if (wants6_.empty() || router6_.empty()) { return false; }
    return method_ == "pcp" || (method_ == "upnp" && igd != nullptr && igd->HasPinholes());
}

void ProtocolRun::NotSent6(Cause cause, const std::string &why) {
    for (std::size_t i = 0; i < outcomes6_.size(); ++i) {
        Outcome &o = outcomes6_[i];
        if (!report_->rules[i].has6 || o.invalid) { continue; }
        o.notSent = true;
        o.Why(cause, why);
    }
    // Ours that this method cannot reach stay recorded until one that can comes; another
    // method's were dealt with as such.
    for (const Mapping &s : state6_) {
        if (s.method == method_) { keep_.push_back(s); }
    }
}

void ProtocolRun::ApplyPinholesIgd(Igd *igd) {
    if (wants6_.empty() && state6_.empty()) { return; }
    if (!igd->HasPinholes()) {
        NotSent6(Cause::kUnsupported, "the router's IGD has no IPv6 firewall service (WANIPv6FirewallControl)");
        return;
    }
    if (router6_.empty()) {
        NotSent6(Cause::kUnreachable, kNoWay6);
        return;
    }
    const int lease = PinholeLease();
    auto wanted = [&](const Mapping &s) {
        return std::any_of(wants6_.begin(), wants6_.end(), [&](const Want &w) {
            return w.m.host == s.host && w.m.proto == s.proto && w.m.internal == s.internal;
        });
    };
    for (const Mapping &s : state6_) {
        if (s.method != "upnp" || wanted(s)) { continue; }
        if (options_.blDryRun) {
            Step(StepAbout{TOVUPF_STEP_WOULD_SEND}, "would close our pinhole [%s]:%d/%s", s.host.c_str(), s.internal,
                 s.proto.c_str());
            keep_.push_back(s);
            continue;
        }
        Failure error;
        Settle(s);
        if (undo_->Remove(s, &error)) {
            ++removed_;
            Step(StepAbout{TOVUPF_STEP_REMOVED, removed_}, "closed our stale pinhole [%s]:%d/%s", s.host.c_str(),
                 s.internal, s.proto.c_str());
        } else {
            // Asked from an address this appliance no longer has, or refused: it lapses with its lease.
            PF_ERR("%s: cannot close our pinhole [%s]:%d/%s (%s); it lapses with its lease", ip_.c_str(),
                   s.host.c_str(), s.internal, s.proto.c_str(), error.text.c_str());
            if (!Lapsed(s)) { keep_.push_back(s); }
        }
    }
    for (const Want &w : wants6_) {
        Outcome &o = outcomes6_[static_cast<std::size_t>(w.rule)];
        if (o.invalid) { continue; }
        const std::string what = "[" + w.m.host + "]:" + std::to_string(w.m.internal) + "/" + w.m.proto;
        if (SkippedInDryRun6(w, what, &o)) { continue; }
        // One we hold is renewed in place; one the router lost is opened again.
        std::string id;
        for (const Mapping &s : state6_) {
            if (s.method == "upnp" && s.host == w.m.host && s.proto == w.m.proto && s.internal == w.m.internal) {
                id = s.pinhole;
            }
        }
        int rc = id.empty() ? -1 : igd->UpdatePinhole(router6_, w.m.host, id, lease);
        if (rc != 0) {
            id.clear();
            rc = igd->AddPinhole(router6_, w.m.host, w.m.proto, w.m.internal, lease, &id);
        }
        if (igd->Overran()) {
            // The router may have opened it: ours to finish or close by a later run.
            KeepAsked(w);
            o.unconfirmed = true;
            o.Why(Cause::kTimedOut, "the UPnP IGD did not answer within " + std::to_string(settings_.upnpMs) + " ms");
            continue;
        }
        if (rc != 0) {
            Settle(w.m);  // neither renewed nor opened: the router holds none
            o.refused = true;
            std::string hint = rc == 606 ? " (the router opens pinholes only for the address that asks, or not this port)"
                               : rc == 402 ? " (a lease it does not take)"
                                           : "";
            o.Why(rc < 0 ? Cause::kBadAnswer : Cause::kRefused,
                  "the router refused pinhole " + what + ": " + UpnpErrorText(rc) +
                      (rc < 0 && igd->LastError().Failed() ? " (" + igd->LastError().text + ")" : "") + hint);
            PF_ERR("%s: %s", ip_.c_str(), o.reason.c_str());
            continue;
        }
        // An id we cannot use again, or one our record holds for another pinhole, is no answer.
        bool taken = std::any_of(keep_.begin(), keep_.end(), [&](const Mapping &k) {
            return k.family == 6 && k.method == "upnp" && k.pinhole == id;
        });
        if (!PinholeIdOk(id) || taken) {
            // Open under an id we cannot use: recorded as asked for, it is closed by asking again.
            KeepAsked(w);
            o.unconfirmed = true;
            o.Why(Cause::kBadAnswer, "the router opened pinhole " + what + " but answered the id \"" +
                                         id.substr(0, 32) + "\", " +
                                         (taken ? "which our record holds for another pinhole" : "which is not one"));
            PF_ERR("%s: %s", ip_.c_str(), o.reason.c_str());
            continue;
        }
        Mapping m = w.m;
        m.phase = Phase::Held;
        m.router6 = router6_;
        m.pinhole = id;
        m.lifetime = lease;
        m.granted = NowSeconds();
        m.expires = m.granted + lease;
        Settle(m);
        keep_.push_back(m);
        o.held.push_back(w.m.internal);
        Step(StepAbout{TOVUPF_STEP_MAPPING, 0, 0, w.rule, w.m.rule}, "pinhole %s open (id %s, lease %d s)", what.c_str(),
             id.c_str(), lease);
    }
    for (std::size_t i = 0; i < outcomes6_.size(); ++i) { report_->rules[i].ports6 = PortsText(outcomes6_[i].held); }
}

void ProtocolRun::ApplyPinholesPcp() {
    if (wants6_.empty() && state6_.empty()) { return; }
    if (router6_.empty()) {
        NotSent6(Cause::kUnreachable, kNoWay6);
        return;
    }
    const int lifetime = PinholeLease();
    auto same = [](const Mapping &a, const Mapping &b) {
        return a.host == b.host && a.proto == b.proto && a.internal == b.internal;
    };
    for (const Mapping &s : state6_) {
        if (s.method != "pcp" ||
            std::any_of(wants6_.begin(), wants6_.end(), [&](const Want &w) { return same(w.m, s); })) {
            continue;
        }
        if (options_.blDryRun) {
            keep_.push_back(s);
            continue;
        }
        Failure error;
        if (undo_->Remove(s, &error)) {
            ++removed_;
            Settle(s);
            Step(StepAbout{TOVUPF_STEP_REMOVED, removed_}, "closed our stale pinhole [%s]:%d/%s", s.host.c_str(),
                 s.internal, s.proto.c_str());
        } else if (error.cause == Cause::kTimedOut || error.cause == Cause::kUnreachable) {
            // Not heard: it stays recorded for a later run (or its lease) to end.
            PF_ERR("%s: cannot close our pinhole [%s]:%d/%s: %s", ip_.c_str(), s.host.c_str(), s.internal,
                   s.proto.c_str(), error.text.c_str());
        } else {
            Settle(s);
            // The daemon refuses to remove one it renewed: it lapses within its short lifetime.
            long long left = std::max(0LL, s.expires - NowSeconds());
            PF_LOG(LOG_NOTICE, "%s: our pinhole [%s]:%d/%s cannot be closed (%s); it lapses within %lld s", ip_.c_str(),
                   s.host.c_str(), s.internal, s.proto.c_str(), error.text.c_str(), left);
            Step(StepAbout{}, "pinhole [%s]:%d/%s left to lapse within %lld s (the router refuses to close it)",
                 s.host.c_str(), s.internal, s.proto.c_str(), left);
        }
    }
    for (const Want &w : wants6_) {
        Outcome &o = outcomes6_[static_cast<std::size_t>(w.rule)];
        if (o.invalid) { continue; }
        const std::string what = "[" + w.m.host + "]:" + std::to_string(w.m.internal) + "/" + w.m.proto;
        if (SkippedInDryRun6(w, what, &o)) { continue; }
        std::string nonce = w.m.nonce;  // recorded before the request went
        Granted g;
        Failure error;
        if (!PcpMap6(router6_, w.m.host, w.m.proto, w.m.internal, lifetime, &nonce, Budget(settings_.pcpMs), &g, &error)) {
            if (error.cause == Cause::kTimedOut || error.cause == Cause::kBadAnswer) {
                // The router may have opened it: ours to finish or close by a later run.
                KeepAsked(w);
                o.unconfirmed = true;
                o.Why(error.cause, error.text);
            } else {
                Settle(w.m);
                o.refused = true;
                o.Why(error.cause, "the router refused pinhole " + what + ": " + error.text);
            }
            PF_ERR("%s: %s", ip_.c_str(), o.reason.c_str());
            continue;
        }
        if (g.external != w.m.internal || g.lifetime <= 0) {
            KeepAsked(w);
            o.unconfirmed = true;
            o.Why(Cause::kBadAnswer, "the router answered pinhole " + what + " with port " + std::to_string(g.external) +
                                         " for " + std::to_string(g.lifetime) + " s");
            continue;
        }
        Mapping m = w.m;
        m.phase = Phase::Held;
        m.router6 = router6_;
        m.nonce = nonce;
        m.lifetime = g.lifetime;
        m.epoch = g.epoch;
        m.granted = NowSeconds();
        m.expires = m.granted + g.lifetime;
        Settle(m);
        keep_.push_back(m);
        o.held.push_back(w.m.internal);
        Step(StepAbout{TOVUPF_STEP_MAPPING, 0, 0, w.rule, w.m.rule}, "pinhole %s open (lifetime %d s; keep renews it)",
             what.c_str(), g.lifetime);
    }
    for (std::size_t i = 0; i < outcomes6_.size(); ++i) { report_->rules[i].ports6 = PortsText(outcomes6_[i].held); }
}

}  // namespace tovu::road
