// Applying a router's rules by UPnP IGD, NAT-PMP or PCP. Each rule becomes one mapping per port
// and protocol; every mapping is confirmed from the router (the IGD's own entry, the NAT-PMP or
// PCP reply) before a rule counts as applied, and only mappings of ours are ever removed.
#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <tovu/core.h>

#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "portmap/portmap.h"

namespace tovu::portmap {

namespace {

// NAT-PMP takes lifetime 0 as "remove": a router section asking for no expiry gets this instead.
constexpr int kDefaultTimedLease = 7200;

const char *Value(const HashNode *node, const char *key) {
    return node != nullptr && node->pHash != nullptr ? TLIBCSzHashGetValue(node->pHash, key) : nullptr;
}

bool IsIpv4(const std::string &text) {
    in_addr a{};
    return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

long long Now() { return static_cast<long long>(time(nullptr)); }

struct Want {
    int rule = 0;  // index into the report
    Mapping m;
};

struct Outcome {
    bool refused = false, invalid = false, unconfirmed = false, notSent = false;
    std::string reason;
    std::vector<int> held;
};

class Run {
public:
    Run(const std::string &method, const HashNode *router, const TOVUPFApplyOptions &options,
        TOVUPFApplyReport *report)
        : method_(method), router_(router), options_(options), report_(report), ip_(router->szName) {}

    int Go(const HashNode *rules);

private:
    void Step(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void Plan(const HashNode *rules);
    void PlanRule(const HashNode *rule, int index);
    bool Invalid(int index, const std::string &why);
    void StopAll(const std::string &why);
    int Finish();
    void ApplyIgd(Igd *igd);
    void ApplyNatpmp(const Granted &address);
    void ApplyPcp(const Granted &announce);
    template <typename Remove, typename Map>
    void ApplyTimed(uint32_t epoch, Remove remove, Map map);
    bool OursInState(const Mapping &m) const;
    bool SkippedInDryRun(const Want &w, Outcome *o);
    void Keep(const Mapping &m, int rule);
    void Granted_(const Want &w, int external, int lifetime, uint32_t epoch, const std::string &nonce);

    std::string method_;
    const HashNode *router_;
    const TOVUPFApplyOptions &options_;
    TOVUPFApplyReport *report_;
    std::string ip_;
    Settings settings_ = LoadSettings();
    std::string self_;
    int lease_ = 0;
    std::vector<Want> wants_;
    std::vector<Outcome> outcomes_;
    std::vector<Mapping> state_;    // our records of this router, as read
    std::vector<Mapping> keep_;     // our records of this router after the run
    int removed_ = 0;
};

void Run::Step(const char *fmt, ...) {
    if (options_.pSteps == nullptr) { return; }
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(options_.pSteps, "%s: ", method_.c_str());
    std::vfprintf(options_.pSteps, fmt, ap);
    std::fputc('\n', options_.pSteps);
    std::fflush(options_.pSteps);
    va_end(ap);
}

bool Run::Invalid(int index, const std::string &why) {
    outcomes_[static_cast<std::size_t>(index)].invalid = true;
    outcomes_[static_cast<std::size_t>(index)].reason = why;
    PF_ERR("rule %s for %s: %s", report_->pRules[index].szRule, ip_.c_str(), why.c_str());
    return false;
}

void Run::PlanRule(const HashNode *rule, int index) {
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

void Run::Plan(const HashNode *rules) {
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

void Run::StopAll(const std::string &why) {
    for (Outcome &o : outcomes_) {
        if (!o.invalid && !o.refused && !o.unconfirmed && o.held.empty()) {
            o.notSent = true;
            if (o.reason.empty()) { o.reason = why; }
        }
    }
    if (report_->szError[0] == '\0') { CopyFixed(report_->szError, sizeof report_->szError, why); }
    PF_ERR("%s: %s", ip_.c_str(), why.c_str());
}

bool Run::SkippedInDryRun(const Want &w, Outcome *o) {
    if (!options_.blDryRun) { return false; }
    Step("would map %d/%s -> %s:%d", w.m.external, w.m.proto.c_str(), w.m.host.c_str(), w.m.internal);
    o->notSent = true;
    o->reason = "dry run: nothing sent";
    return true;
}

bool Run::OursInState(const Mapping &m) const {
    return std::any_of(state_.begin(), state_.end(), [&](const Mapping &s) {
        return s.proto == m.proto && s.external == m.external && s.host == m.host;
    });
}

void Run::Keep(const Mapping &m, int rule) {
    keep_.push_back(m);
    if (rule >= 0) { outcomes_[static_cast<std::size_t>(rule)].held.push_back(m.external); }
}

void Run::Granted_(const Want &w, int external, int lifetime, uint32_t epoch, const std::string &nonce) {
    Mapping m = w.m;
    m.external = external;
    m.lifetime = lifetime;
    m.expires = lifetime > 0 ? Now() + lifetime : 0;
    m.epoch = epoch;
    m.nonce = nonce;
    Keep(m, w.rule);
    Outcome &o = outcomes_[static_cast<std::size_t>(w.rule)];
    if (external != w.m.external) {
        // The router holds a mapping, but not the one asked for: the far side would knock on the
        // wrong port. Kept (and recorded as ours), reported as refused.
        o.refused = true;
        if (o.reason.empty()) {
            o.reason = "the router granted external port " + std::to_string(external) + " in place of " +
                       std::to_string(w.m.external) + "/" + w.m.proto + " (taken or not allowed)";
        }
        PF_ERR("%s: %s", ip_.c_str(), o.reason.c_str());
    }
    if (lease_ > 0 && lifetime > 0 && lifetime < lease_) {
        PF_LOG(LOG_NOTICE, "%s: %d/%s granted for %d s of the %d s asked; keep renews it", ip_.c_str(), external,
               w.m.proto.c_str(), lifetime, lease_);
    }
    Step("%d/%s -> %s:%d held (lifetime %d s)", external, w.m.proto.c_str(), w.m.host.c_str(), w.m.internal,
         lifetime);
}

void Run::ApplyIgd(Igd *igd) {
    const std::string marker = kMarker;
    auto isMarked = [&](const Mapping &m) { return m.description.compare(0, marker.size(), marker) == 0; };
    auto wanted = [&](const Mapping &m) {
        return std::any_of(wants_.begin(), wants_.end(), [&](const Want &w) {
            return w.m.proto == m.proto && w.m.external == m.external && w.m.host == m.host &&
                   w.m.internal == m.internal;
        });
    };
    std::vector<Mapping> listed;
    std::string error;
    if (!igd->List(&listed, &error)) {
        // Only our own record then says what is ours.
        PF_ERR("%s: %s", ip_.c_str(), error.c_str());
    }
    std::vector<Mapping> stale;
    for (const Mapping &m : listed) {
        // Marked and ours: made for this appliance, or in our record. Another appliance of the
        // same kind on the LAN marks its mappings too.
        if (isMarked(m) && (m.host == self_ || OursInState(m)) && !wanted(m)) { stale.push_back(m); }
    }
    for (const Mapping &s : state_) {
        if (s.method != "upnp" || wanted(s)) { continue; }
        bool seen = std::any_of(stale.begin(), stale.end(), [&](const Mapping &m) {
            return m.proto == s.proto && m.external == s.external;
        });
        if (seen) { continue; }
        Mapping cur;
        if (igd->Get(s.proto, s.external, &cur) == 0 && isMarked(cur) && cur.host == s.host) { stale.push_back(cur); }
    }
    for (const Mapping &m : stale) {
        if (options_.blDryRun) {
            Step("would remove our stale mapping %d/%s -> %s:%d", m.external, m.proto.c_str(), m.host.c_str(),
                 m.internal);
            continue;
        }
        int rc = igd->Delete(m.proto, m.external);
        if (rc == 0) {
            ++removed_;
            Step("removed our stale mapping %d/%s -> %s:%d", m.external, m.proto.c_str(), m.host.c_str(), m.internal);
        } else {
            PF_ERR("%s: cannot remove our mapping %d/%s: %s", ip_.c_str(), m.external, m.proto.c_str(),
                   UpnpErrorText(rc).c_str());
            Mapping kept = m;
            kept.router = ip_;
            kept.rule = "";
            Keep(kept, -1);
        }
    }
    for (std::size_t i = 0; i < wants_.size(); ++i) {
        const Want &w = wants_[i];
        Outcome &o = outcomes_[static_cast<std::size_t>(w.rule)];
        if (o.invalid) { continue; }
        const std::string what = std::to_string(w.m.external) + "/" + w.m.proto;
        if (SkippedInDryRun(w, &o)) { continue; }
        Mapping cur;
        int rc = igd->Get(w.m.proto, w.m.external, &cur);
        if (igd->Overran()) {
            StopAll("the UPnP IGD did not answer within " + std::to_string(settings_.upnpMs) + " ms");
            return;
        }
        if (rc == 0) {
            bool ours = isMarked(cur) && (cur.host == self_ || OursInState(cur));
            if (!ours) {
                o.refused = true;
                if (o.reason.empty()) {
                    o.reason = "external port " + what + " is held by " + cur.host + ":" +
                               std::to_string(cur.internal) + " (\"" + cur.description + "\"), a mapping not ours";
                }
                continue;
            }
            if (cur.host != w.m.host || cur.internal != w.m.internal) { igd->Delete(w.m.proto, w.m.external); }
        }
        rc = igd->Add(w.m, Description(w.m.rule), lease_);
        if (igd->Overran()) {
            o.unconfirmed = true;
            o.reason = "the UPnP IGD took longer than " + std::to_string(settings_.upnpMs) + " ms to answer";
            StopAll(o.reason);
            return;
        }
        if (rc != 0) {
            o.refused = true;
            if (o.reason.empty()) {
                std::string hint = rc == 718 ? " (the port is mapped to another host)"
                                 : rc == 606 ? " (the router lets a host map only to itself, or not this port)"
                                             : "";
                o.reason = "the router refused " + what + ": " + UpnpErrorText(rc) + hint;
            }
            PF_ERR("%s: %s", ip_.c_str(), o.reason.c_str());
            continue;
        }
        Mapping back;
        rc = igd->Get(w.m.proto, w.m.external, &back);
        if (rc != 0 || back.host != w.m.host || back.internal != w.m.internal || !isMarked(back)) {
            o.unconfirmed = true;
            if (o.reason.empty()) { o.reason = "the router does not list " + what + " as asked after adding it"; }
            Mapping m = w.m;
            Keep(m, -1);
            continue;
        }
        Granted_(w, w.m.external, back.lifetime, 0, "");
    }
}

void Run::ApplyNatpmp(const Granted &address) {
    const std::string sender = LocalAddressTowards(ip_);
    ApplyTimed(address.epoch,
        [&](const Mapping &s, std::string *error) {
            Granted g;
            return NatpmpMap(ip_, s.proto, s.internal, 0, 0, settings_.natpmpMs, &g, error);
        },
        [&](const Want &w, int lease, std::string *, Granted *g, std::string *error) {
            // The router maps to whoever sends the request, whatever the caller calls this appliance.
            if (w.m.host != sender) {
                *error = "NAT-PMP maps ports only to the host that asks (" + sender + "), not to " + w.m.host;
                return false;
            }
            return NatpmpMap(ip_, w.m.proto, w.m.internal, w.m.external, lease, settings_.natpmpMs, g, error);
        });
}

void Run::ApplyPcp(const Granted &announce) {
    ApplyTimed(announce.epoch,
        [&](const Mapping &s, std::string *error) {
            Granted g;
            std::string nonce = s.nonce;
            return PcpMap(ip_, s.host, s.proto, s.internal, s.external, 0, &nonce, settings_.pcpMs, &g, error);
        },
        [&](const Want &w, int lease, std::string *nonce, Granted *g, std::string *error) {
            return PcpMap(ip_, w.m.host, w.m.proto, w.m.internal, w.m.external, lease, nonce, settings_.pcpMs, g,
                          error);
        });
}

template <typename Remove, typename Map>
void Run::ApplyTimed(uint32_t epoch, Remove remove, Map map) {
    // An epoch that went back means the router restarted and lost every mapping.
    bool restarted = std::any_of(state_.begin(), state_.end(),
                                 [&](const Mapping &s) { return s.method == method_ && EpochWentBack(s, epoch, Now()); });
    if (restarted) {
        PF_LOG(LOG_NOTICE, "%s: the %s epoch went back: the router restarted and lost its mappings", ip_.c_str(),
               method_.c_str());
    }
    auto same = [](const Mapping &a, const Mapping &b) {
        return a.proto == b.proto && a.internal == b.internal && a.host == b.host;
    };
    std::string error;
    for (const Mapping &s : state_) {
        if (s.method != method_ || restarted) { continue; }
        if (std::any_of(wants_.begin(), wants_.end(),
                        [&](const Want &w) { return same(w.m, s) && w.m.external == s.external; })) {
            continue;
        }
        if (options_.blDryRun) {
            Step("would remove our stale mapping %d/%s", s.external, s.proto.c_str());
        } else if (remove(s, &error)) {
            ++removed_;
            Step("removed our stale mapping %d/%s -> %s:%d", s.external, s.proto.c_str(), s.host.c_str(), s.internal);
        } else {
            PF_ERR("%s: cannot remove our mapping %d/%s: %s", ip_.c_str(), s.external, s.proto.c_str(), error.c_str());
            Keep(s, -1);
        }
    }
    // Lifetime 0 would mean "remove" here.
    int lease = lease_ > 0 ? lease_ : kDefaultTimedLease;
    for (const Want &w : wants_) {
        Outcome &o = outcomes_[static_cast<std::size_t>(w.rule)];
        if (o.invalid) { continue; }
        const std::string what = std::to_string(w.m.external) + "/" + w.m.proto;
        if (SkippedInDryRun(w, &o)) { continue; }
        std::string nonce;
        for (const Mapping &s : state_) {
            if (!restarted && s.method == method_ && same(s, w.m)) { nonce = s.nonce; }
        }
        Granted g;
        if (!map(w, lease, &nonce, &g, &error)) {
            if (error.find("no answer") != std::string::npos) {
                // The router may hold it: ours until a later run removes it.
                Mapping m = w.m;
                m.nonce = nonce;
                m.lifetime = lease;
                m.expires = Now() + lease;
                Keep(m, -1);
                o.unconfirmed = true;
                o.reason = error;
                StopAll(error);
                return;
            }
            o.refused = true;
            if (o.reason.empty()) { o.reason = "the router refused " + what + ": " + error; }
            PF_ERR("%s: %s", ip_.c_str(), o.reason.c_str());
            continue;
        }
        Granted_(w, g.external, g.lifetime, g.epoch, nonce);
    }
}

int Run::Finish() {
    int result = TOVUPF_APPLY_OK;
    for (int i = 0; i < report_->nRules; ++i) {
        TOVUPFRuleReport &r = report_->pRules[i];
        Outcome &o = outcomes_[static_cast<std::size_t>(i)];
        std::sort(o.held.begin(), o.held.end());
        o.held.erase(std::unique(o.held.begin(), o.held.end()), o.held.end());
        std::string ports;
        for (std::size_t k = 0; k < o.held.size();) {
            std::size_t j = k;
            while (j + 1 < o.held.size() && o.held[j + 1] == o.held[j] + 1) { ++j; }
            if (!ports.empty()) { ports += ","; }
            ports += std::to_string(o.held[k]);
            if (j > k) { ports += "-" + std::to_string(o.held[j]); }
            k = j + 1;
        }
        CopyFixed(r.szRouterPorts, sizeof r.szRouterPorts, ports);
        if (o.invalid) {
            r.nStatus = TOVUPF_RULE_INVALID;
        } else if (o.refused) {
            r.nStatus = TOVUPF_RULE_REFUSED;
        } else if (o.unconfirmed) {
            r.nStatus = TOVUPF_RULE_NOT_CONFIRMED;
        } else if (o.notSent) {
            r.nStatus = TOVUPF_RULE_NOT_SENT;
        } else {
            r.nStatus = TOVUPF_RULE_APPLIED;
        }
        CopyFixed(r.szReason, sizeof r.szReason, r.nStatus == TOVUPF_RULE_APPLIED ? "" : o.reason);
        if (r.nStatus == TOVUPF_RULE_NOT_CONFIRMED) {
            if (result == TOVUPF_APPLY_OK) { result = TOVUPF_APPLY_UNCONFIRMED; }
        } else if (r.nStatus != TOVUPF_RULE_APPLIED) {
            result = TOVUPF_APPLY_FAILED;
        }
    }
    if (report_->szError[0] != '\0') { result = TOVUPF_APPLY_FAILED; }
    report_->blCleared = removed_ > 0;
    FormatFixed(report_->szCleared, sizeof report_->szCleared, "%d mapping%s of ours", removed_,
                removed_ == 1 ? "" : "s");
    if (!options_.blDryRun && !SaveState(ip_, keep_)) {
        // What the router holds is in the report; only our memory of it is lost.
        if (report_->szError[0] == '\0') {
            CopyFixed(report_->szError, sizeof report_->szError,
                      "cannot write the record of our mappings in /var/lib/portforward");
        }
        result = TOVUPF_APPLY_FAILED;
    }
    report_->nResult = result;
    return result;
}

int Run::Go(const HashNode *rules) {
    CopyFixed(report_->szRouter, sizeof report_->szRouter, ip_);
    self_ = options_.szSrcIp != nullptr && options_.szSrcIp[0] != '\0' ? options_.szSrcIp : LocalAddressTowards(ip_);
    lease_ = settings_.leaseSeconds;
    if (const char *l = Value(router_, "lease"); l != nullptr && l[0] != '\0') {
        int v = 0;
        if (ParseLeadingInt(l, &v) && v >= 0) { lease_ = v; }
    }
    std::vector<Mapping> all;
    if (!LoadState(&all)) {
        CopyFixed(report_->szError, sizeof report_->szError,
                  "cannot read the record of our mappings in /var/lib/portforward");
        PF_ERR("%s: %s", ip_.c_str(), report_->szError);
        Plan(rules);
        StopAll(report_->szError);
        report_->nResult = TOVUPF_APPLY_FAILED;
        return TOVUPF_APPLY_FAILED;
    }
    for (const Mapping &m : all) {
        if (m.router == ip_) { state_.push_back(m); }
    }
    Plan(rules);

    Igd igd;
    Granted address;
    std::string error;
    std::string tried;
    bool reached = false;
    auto tryIgd = [&]() {
        if (igd.Open(router_, settings_, &error)) { return true; }
        tried += (tried.empty() ? "" : "; ") + error;
        return false;
    };
    auto tryPcp = [&]() {
        if (PcpAnnounce(ip_, settings_.pcpMs, &address, &error)) { return true; }
        tried += (tried.empty() ? "" : "; ") + error;
        return false;
    };
    auto tryNatpmp = [&]() {
        if (NatpmpAddress(ip_, settings_.natpmpMs, &address, &error)) { return true; }
        tried += (tried.empty() ? "" : "; ") + error;
        return false;
    };
    if (method_ == "auto") {
        // The gateway's IGD first: it lists its mappings, so ours can be told from others'.
        for (const char *m : {"upnp", "pcp", "natpmp"}) {
            std::string name = m;
            reached = name == "upnp" ? tryIgd() : name == "pcp" ? tryPcp() : tryNatpmp();
            if (reached) {
                method_ = name;
                break;
            }
        }
        if (!reached) {
            // Not yet a failure: the caller may have another way to the router.
            const std::string why = "no port-mapping protocol answered at " + ip_ + ": " + tried;
            PF_LOG(LOG_NOTICE, "%s", why.c_str());
            CopyFixed(report_->szMethod, sizeof report_->szMethod, "auto");
            CopyFixed(report_->szError, sizeof report_->szError, why);
            for (int i = 0; i < report_->nRules; ++i) {
                report_->pRules[i].nStatus = TOVUPF_RULE_NOT_SENT;
                CopyFixed(report_->pRules[i].szReason, sizeof report_->pRules[i].szReason, why);
            }
            report_->nResult = TOVUPF_APPLY_FAILED;
            return kNoProtocol;
        }
    } else {
        reached = method_ == "upnp" ? tryIgd() : method_ == "pcp" ? tryPcp() : tryNatpmp();
    }
    CopyFixed(report_->szMethod, sizeof report_->szMethod, method_);
    for (Want &w : wants_) { w.m.method = method_; }
    if (!reached) {
        StopAll(tried);
        keep_ = state_;  // unreachable: our record stays as it was
        return Finish();
    }
    if (method_ == "upnp" && (options_.szSrcIp == nullptr || options_.szSrcIp[0] == '\0') &&
        !igd.Info().lanAddress.empty()) {
        self_ = igd.Info().lanAddress;
    }
    Step("reached %s (external address %s)", ip_.c_str(),
         method_ == "upnp" ? igd.Info().externalIp.c_str() : address.externalIp.c_str());
    // Records of another method stay until that method is used again.
    for (const Mapping &s : state_) {
        if (s.method != method_) { keep_.push_back(s); }
    }
    if (method_ == "upnp") {
        ApplyIgd(&igd);
    } else if (method_ == "natpmp") {
        ApplyNatpmp(address);
    } else {
        ApplyPcp(address);
    }
    return Finish();
}

}  // namespace

std::string Description(const std::string &rule) {
    // Plain characters only: routers show it in their own lists as it is, and it is matched back.
    std::string d = std::string(kMarker) + " rule " + rule;
    for (char &c : d) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr(" ._-:", c) == nullptr) { c = '_'; }
    }
    if (d.size() > 63) { d.resize(63); }
    return d;
}

std::string MethodOf(const HashNode *router) {
    const char *m = Value(router, "method");
    if (m != nullptr && m[0] != '\0') {
        for (const char *known : {"web", "upnp", "natpmp", "pcp", "auto"}) {
            if (EqualsNoCase(m, known)) { return known; }
        }
        return m;  // the caller refuses it by name
    }
    const char *brand = Value(router, "brand");
    const char *model = Value(router, "model");
    return brand != nullptr && brand[0] != '\0' && model != nullptr && model[0] != '\0' ? "web" : "auto";
}

bool IsProtocolMethod(const std::string &method) {
    return method == "upnp" || method == "natpmp" || method == "pcp" || method == "auto";
}

int ApplyRouter(const std::string &method, const HashNode *router, const HashNode *rules,
                const TOVUPFApplyOptions &options, TOVUPFApplyReport *report) {
    if (router == nullptr || report == nullptr || !IsProtocolMethod(method)) {
        PF_ERR("Bad parameters");
        return TOVUPF_APPLY_FAILED;
    }
    try {
        Run run(method, router, options, report);
        return run.Go(rules);
    } catch (const std::bad_alloc &) {
        PF_ERR("out of memory");
        CopyFixed(report->szError, sizeof report->szError, "out of memory");
        report->nResult = TOVUPF_APPLY_FAILED;
        return TOVUPF_APPLY_FAILED;
    }
}

}  // namespace tovu::portmap
