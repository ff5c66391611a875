// Applying a router's rules by UPnP IGD, NAT-PMP or PCP. Each rule becomes one mapping per port
// and protocol; every mapping is confirmed from the router (the IGD's own entry, the NAT-PMP or
// PCP reply) before a rule counts as applied, and only mappings of ours are ever removed. Here
// the run reaches the router and makes the report; planning and each protocol live beside it.
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "road/protocol_run.h"
#include "road/router_choice.h"

namespace tovu::road {

using namespace tovu::portmap;

long long NowSeconds() { return static_cast<long long>(time(nullptr)); }

void ProtocolRun::Step(const char *fmt, ...) {
    if (options_.pSteps == nullptr) { return; }
    va_list ap;
    va_start(ap, fmt);
    std::fprintf(options_.pSteps, "%s: ", method_.c_str());
    std::vfprintf(options_.pSteps, fmt, ap);
    std::fputc('\n', options_.pSteps);
    std::fflush(options_.pSteps);
    va_end(ap);
}

void ProtocolRun::StopAll(const std::string &why) {
    for (Outcome &o : outcomes_) {
        if (!o.invalid && !o.refused && !o.unconfirmed && o.held.empty()) {
            o.notSent = true;
            if (o.reason.empty()) { o.reason = why; }
        }
    }
    if (report_->szError[0] == '\0') { CopyFixed(report_->szError, sizeof report_->szError, why); }
    PF_ERR("%s: %s", ip_.c_str(), why.c_str());
}

bool ProtocolRun::SkippedInDryRun(const Want &w, Outcome *o) {
    if (!options_.blDryRun) { return false; }
    Step("would map %d/%s -> %s:%d", w.m.external, w.m.proto.c_str(), w.m.host.c_str(), w.m.internal);
    o->notSent = true;
    o->reason = "dry run: nothing sent";
    return true;
}

bool ProtocolRun::OursInState(const Mapping &m) const {
    return std::any_of(state_.begin(), state_.end(), [&](const Mapping &s) {
        return s.proto == m.proto && s.external == m.external && s.host == m.host;
    });
}

void ProtocolRun::Keep(const Mapping &m, int rule) {
    keep_.push_back(m);
    if (rule >= 0) { outcomes_[static_cast<std::size_t>(rule)].held.push_back(m.external); }
}

void ProtocolRun::Granted_(const Want &w, int external, int lifetime, uint32_t epoch, const std::string &nonce) {
    Mapping m = w.m;
    m.external = external;
    m.lifetime = lifetime;
    m.expires = lifetime > 0 ? NowSeconds() + lifetime : 0;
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

int ProtocolRun::Finish() {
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
            if (j > k) { ports.append("-").append(std::to_string(o.held[j])); }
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

int ProtocolRun::Go(const HashNode *rules) {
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

int ApplyByProtocol(const std::string &method, const HashNode *router, const HashNode *rules,
                const TOVUPFApplyOptions &options, TOVUPFApplyReport *report) {
    if (router == nullptr || report == nullptr || !IsProtocolMethod(method)) {
        PF_ERR("Bad parameters");
        return TOVUPF_APPLY_FAILED;
    }
    try {
        ProtocolRun run(method, router, options, report);
        return run.Go(rules);
    } catch (const std::bad_alloc &) {
        PF_ERR("out of memory");
        CopyFixed(report->szError, sizeof report->szError, "out of memory");
        report->nResult = TOVUPF_APPLY_FAILED;
        return TOVUPF_APPLY_FAILED;
    }
}

}  // namespace tovu::road
