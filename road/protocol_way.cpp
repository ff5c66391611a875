// Applying a router's rules by UPnP IGD, NAT-PMP or PCP. Each rule becomes one mapping per port
// and protocol; every mapping is confirmed from the router (the IGD's own entry, the NAT-PMP or
// PCP reply) before a rule counts as applied, and only mappings of ours are ever removed. Here
// the run reaches the router and makes the report; planning and each protocol live beside it.
#include <time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "lib/internal/address.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "portmap/ipv6.h"
#include "road/protocol_run.h"
#include "road/protocol_undo.h"
#include "road/router_choice.h"

namespace tovu::road {

using namespace tovu::portmap;

long long NowSeconds() { return static_cast<long long>(time(nullptr)); }

void ProtocolRun::Step(const StepAbout &about, const char *fmt, ...) {
    if (options_.pSteps == nullptr && options_.pfnStep == nullptr) { return; }
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    EmitStep(options_, about, method_ + ": " + text);
}

void ProtocolRun::StopAll(Cause cause, const std::string &why) {
    for (Outcome &o : outcomes_) {
        if (!o.invalid && !o.refused && !o.unconfirmed && o.held.empty()) {
            o.notSent = true;
            o.Why(Cause::kStopped, why);
        }
    }
    if (report_->error.text.empty()) { report_->error = Failure(cause, why); }
    PF_ERR("%s: %s", ip_.c_str(), why.c_str());
}

bool ProtocolRun::SkippedInDryRun(const Want &w, Outcome *o) {
    if (!options_.blDryRun) { return false; }
    Step(StepAbout{TOVUPF_STEP_WOULD_SEND, 0, 0, w.rule, w.m.rule}, "would map %d/%s -> %s:%d", w.m.external,
         w.m.proto.c_str(), w.m.host.c_str(), w.m.internal);
    o->notSent = true;
    o->reason = "dry run: nothing sent";
    return true;
}

bool ProtocolRun::OursInState(const Mapping &m) const {
    return std::any_of(state_.begin(), state_.end(), [&](const Mapping &s) {
        return s.proto == m.proto && s.external == m.external && s.host == m.host;
    });
}

int LeaseAsked(const HashNode *router, const Settings &settings) {
    int lease = settings.leaseSeconds;
    if (const char *l = Value(router, "lease"); l != nullptr && l[0] != '\0') {
        int v = 0;
        if (ParseLeadingInt(l, &v) && v >= 0) { lease = v; }
    }
    return lease;
}

bool SameMapping(const Mapping &a, const Mapping &b) {
    if (a.method != b.method || a.proto != b.proto || a.family != b.family) { return false; }
    if (a.family == 6) { return a.internal == b.internal && a.host == b.host; }
    return a.method == "upnp" ? a.external == b.external : a.internal == b.internal && a.host == b.host;
}

void ProtocolRun::Keep(const Mapping &m, int rule) {
    keep_.push_back(m);
    if (rule >= 0) { outcomes_[static_cast<std::size_t>(rule)].held.push_back(m.external); }
}

void ProtocolRun::KeepAsked(const Want &w) {
    Mapping m = w.m;
    m.phase = Phase::Asking;
    Keep(m, -1);
    Settle(m);
}

void ProtocolRun::Settle(const Mapping &m) {
    for (std::size_t i = 0; i < state_.size(); ++i) {
        if (SameMapping(state_[i], m)) { settled_[i] = true; }
    }
    for (std::size_t i = 0; i < state6_.size(); ++i) {
        if (SameMapping(state6_[i], m)) { settled6_[i] = true; }
    }
}

bool ProtocolRun::Intend(const Igd *igd) {
    // Everything of ours the router may hold stays in the record, and beside it every mapping
    // and pinhole about to be asked for, PCP's nonce made now: a run killed after any request
    // leaves a record that names what it asked, for the next run to finish or undo.
    std::vector<Mapping> intent = keep_;
    for (const Mapping &s : state_) {
        if (s.method == method_) { intent.push_back(s); }
    }
    for (const Mapping &s : state6_) {
        if (s.method == method_) { intent.push_back(s); }
    }
    // Our record of the same mapping, if any: PCP asks again under its nonce.
    auto recordOf = [](const std::vector<Mapping> &state, const Mapping &m) {
        const Mapping *same = nullptr;
        for (const Mapping &s : state) {
            if (SameMapping(s, m)) { same = &s; }
        }
        return same;
    };
    auto nonceFor = [&](Mapping *m, const Mapping *same) {
        if (method_ != "pcp") { return true; }
        m->nonce = same != nullptr && !same->nonce.empty() ? same->nonce : NewPcpNonce();
        if (!m->nonce.empty()) { return true; }
        StopAll(Cause::kFailed, "no random bytes for a PCP nonce");
        return false;
    };
    const int lease = TimedLease();
    for (Want &w : wants_) {
        if (outcomes_[static_cast<std::size_t>(w.rule)].invalid) { continue; }
        w.m.phase = Phase::Asking;
        w.m.asked = w.m.external;
        if (method_ != "upnp") {
            w.m.lifetime = lease;
            w.m.expires = NowSeconds() + lease;
        }
        const Mapping *same = recordOf(state_, w.m);
        if (!nonceFor(&w.m, same)) { return false; }
        bool recorded = same != nullptr && (same->asked != 0 ? same->asked : same->external) == w.m.external &&
                        same->nonce == w.m.nonce;
        if (!recorded) { intent.push_back(w.m); }
    }
    if (AsksPinholes(igd)) {
        const int lease6 = PinholeLease();
        for (Want &w : wants6_) {
            if (outcomes6_[static_cast<std::size_t>(w.rule)].invalid) { continue; }
            w.m.phase = Phase::Asking;
            w.m.router6 = router6_;
            w.m.lifetime = lease6;
            w.m.expires = NowSeconds() + lease6;
            const Mapping *same = recordOf(state6_, w.m);
            if (!nonceFor(&w.m, same)) { return false; }
            // A pinhole held is renewed in place or, lost, asked for again: its record covers both.
            if (same == nullptr || same->nonce != w.m.nonce) { intent.push_back(w.m); }
        }
    }
    std::string why;
    if (!SaveState(ip_, intent, &why)) {
        StopAll(Cause::kIo, "nothing sent: cannot record what is about to be mapped (" + why + ")");
        return false;
    }
    return true;
}

void ProtocolRun::Granted_(const Want &w, int external, int lifetime, uint32_t epoch) {
    Mapping m = w.m;
    m.phase = Phase::Held;
    m.external = external;
    m.asked = external != w.m.external ? w.m.external : 0;
    m.lifetime = lifetime;
    m.granted = NowSeconds();
    m.expires = lifetime > 0 ? m.granted + lifetime : 0;
    m.epoch = epoch;
    Settle(m);
    Keep(m, w.rule);
    if (lifetime > 0 && lifetime < settings_.renewFloorSeconds) {
        // Renewing more often would flood the router and the log: the mapping lapses between.
        PF_LOG(LOG_WARNING, "%s: %d/%s granted for %d s only: it lapses between renewals, which come at most every %d s",
               ip_.c_str(), external, w.m.proto.c_str(), lifetime, settings_.renewFloorSeconds);
        Step(StepAbout{}, "%d/%s granted for %d s only: it lapses between renewals (at most one every %d s)",
             external, w.m.proto.c_str(), lifetime, settings_.renewFloorSeconds);
    } else if (lease_ > 0 && lifetime > 0 && lifetime < lease_) {
        PF_LOG(LOG_NOTICE, "%s: %d/%s granted for %d s of the %d s asked; keep renews it", ip_.c_str(), external,
               w.m.proto.c_str(), lifetime, lease_);
    }
    ++held_;
    Step(StepAbout{TOVUPF_STEP_MAPPING, held_, static_cast<int>(wants_.size()), w.rule, w.m.rule},
         "%d/%s -> %s:%d held (lifetime %d s)", external, w.m.proto.c_str(), w.m.host.c_str(), w.m.internal, lifetime);
}

void ProtocolRun::StatusOf(const Outcome &o, int *status, Cause *cause, std::string *reason) {
    *status = o.invalid       ? TOVUPF_RULE_INVALID
              : o.refused     ? TOVUPF_RULE_REFUSED
              : o.unconfirmed ? TOVUPF_RULE_NOT_CONFIRMED
              : o.notSent     ? TOVUPF_RULE_NOT_SENT
                              : TOVUPF_RULE_APPLIED;
    const bool applied = *status == TOVUPF_RULE_APPLIED;
    *reason = applied ? "" : o.reason;
    *cause = applied ? Cause::kNone
             : o.cause != Cause::kNone ? o.cause
             : *status == TOVUPF_RULE_NOT_CONFIRMED ? Cause::kNotConfirmed
                                                     : Cause::kFailed;
}

int ProtocolRun::Finish() {
    int result = TOVUPF_APPLY_OK;
    std::string missing;
    Cause firstCause = Cause::kNone;
    for (std::size_t i = 0; i < report_->rules.size(); ++i) {
        RuleResult &r = report_->rules[i];
        Outcome &o = outcomes_[i];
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
        r.routerPorts = ports;
        StatusOf(o, &r.status, &r.cause, &r.reason);
        if (r.has6) {
            Outcome &o6 = outcomes6_[i];
            StatusOf(o6, &r.status6, &r.cause6, &r.reason6);
            // The rule as a whole is as far as its weaker family got.
            if (r.only6 || (r.status == TOVUPF_RULE_APPLIED && r.status6 != TOVUPF_RULE_APPLIED)) {
                r.status = r.status6;
                r.cause = r.cause6;
                r.reason = (r.only6 ? "" : "IPv6: ") + r.reason6;
            }
        }
        const bool applied = r.status == TOVUPF_RULE_APPLIED;
        if (r.status == TOVUPF_RULE_NOT_CONFIRMED) {
            if (result == TOVUPF_APPLY_OK) { result = TOVUPF_APPLY_UNCONFIRMED; }
        } else if (!applied) {
            result = TOVUPF_APPLY_FAILED;
            missing += (missing.empty() ? "" : ", ") + r.rule;
            if (firstCause == Cause::kNone) { firstCause = r.cause; }
        }
    }
    if (!report_->error.text.empty()) { result = TOVUPF_APPLY_FAILED; }
    JudgeOutside(&result);
    report_->cleared = removed_ > 0;
    report_->clearedCount = removed_;
    report_->clearedText = std::to_string(removed_) + " mapping" + (removed_ == 1 ? "" : "s") + " of ours";
    // Every record of ours that the run did not account for stays: the router may still hold it
    // (a run stopped halfway never reached it).
    auto unaccounted = [&](const std::vector<Mapping> &state, const std::vector<bool> &settled) {
        for (std::size_t i = 0; i < state.size(); ++i) {
            const Mapping &s = state[i];
            if (settled[i] || std::any_of(keep_.begin(), keep_.end(), [&](const Mapping &k) { return SameMapping(k, s); })) {
                continue;
            }
            keep_.push_back(s);
        }
    };
    unaccounted(state_, settled_);
    unaccounted(state6_, settled6_);
    if (!options_.blDryRun && !SaveState(ip_, keep_)) {
        // What the router holds is in the report; only our memory of it is lost.
        if (report_->error.text.empty()) {
            report_->error = Failure(Cause::kIo, "cannot write the record of our mappings in /var/lib/portforward");
        }
        result = TOVUPF_APPLY_FAILED;
    }
    if (result == TOVUPF_APPLY_FAILED && report_->error.text.empty()) {
        report_->error = Failure(firstCause, "not applied: " + missing);
    }
    report_->result = result;
    return result;
}

void ProtocolRun::LearnOutside(const std::string &said) {
    if (seen_.learned) { return; }
    seen_ = Learned(said);
    report_->outsideKind = KindCode(seen_.kind);
    report_->outsideAddress = seen_.address;
    report_->outsideMeaning = KindMeaning(seen_.kind, seen_.address);
    const std::string shown = seen_.address.empty() ? "none" : seen_.address;
    Step(StepAbout{}, "external address %s (%s)", shown.c_str(), KindName(seen_.kind));
    if (seen_.kind != AddressKind::kPublic) {
        PF_LOG(LOG_WARNING, "%s: %s", ip_.c_str(), KindMeaning(seen_.kind, seen_.address).c_str());
    }
}

void ProtocolRun::JudgeOutside(int *result) {
    if (!seen_.learned || seen_.kind == AddressKind::kPublic) { return; }
    // Whether the router refused the rules because of it or took them, nothing outside reaches
    // them: that is the run's result, and the cause of every refusal.
    const std::string meaning = KindMeaning(seen_.kind, seen_.address);
    const std::string cause = std::string("the router has no public address (") +
                              (seen_.address.empty() ? "none" : seen_.address) + ", " + KindName(seen_.kind) +
                              ")";
    for (RuleResult &r : report_->rules) {
        if (r.status == TOVUPF_RULE_REFUSED || r.status == TOVUPF_RULE_NOT_SENT) {
            r.reason = cause + "; the router's answer: " + r.reason;
            r.cause = Cause::kNoPublicAddress;
        }
    }
    report_->error = Failure(Cause::kNoPublicAddress, "no public address: " + meaning);
    *result = TOVUPF_APPLY_NO_PUBLIC_ADDRESS;
}

void ProtocolRun::UndoOtherMethods() {
    // A mapping made by another method is ours all the same: taken away by that method, so the
    // router holds only what this one makes. One that cannot be taken away stays recorded; one
    // a killed run left asked for is taken away as well, whether the router granted it or not.
    std::vector<Mapping> both = state_;
    both.insert(both.end(), state6_.begin(), state6_.end());
    for (const Mapping &s : both) {
        if (s.method == method_) { continue; }
        if (Lapsed(s)) {
            Settle(s);
            continue;
        }
        if (options_.blDryRun) {
            Step(StepAbout{TOVUPF_STEP_WOULD_SEND}, "would remove our %s mapping %d/%s", s.method.c_str(), s.external,
                 s.proto.c_str());
            keep_.push_back(s);
            continue;
        }
        Failure error;
        if (undo_->Remove(s, &error)) {
            ++removed_;
            Settle(s);
            Step(StepAbout{TOVUPF_STEP_REMOVED, removed_}, "removed our %s mapping %d/%s -> %s:%d", s.method.c_str(),
                 s.external, s.proto.c_str(), s.host.c_str(), s.internal);
        } else {
            PF_ERR("%s: cannot remove our %s mapping %d/%s: %s", ip_.c_str(), s.method.c_str(), s.external,
                   s.proto.c_str(), error.text.c_str());
            keep_.push_back(s);
        }
    }
}

int ProtocolRun::Go(const HashNode *rules) {
    report_->router = ip_;
    deadline_ = MonotonicMs() + settings_.runSeconds * 1000LL;
    self_ = options_.szSrcIp != nullptr && options_.szSrcIp[0] != '\0' ? options_.szSrcIp : LocalAddressTowards(ip_, kPcpPort);
    lease_ = LeaseAsked(router_, settings_);
    std::vector<Mapping> all;
    std::string unreadable;
    if (!LoadState(&all, &unreadable)) {
        const std::string why = "cannot read the record of our mappings (" + unreadable + "); nothing sent";
        Plan(rules);
        StopAll(Cause::kIo, why);
        for (std::size_t i = 0; i < report_->rules.size(); ++i) {
            report_->rules[i].status = outcomes_[i].invalid ? TOVUPF_RULE_INVALID : TOVUPF_RULE_NOT_SENT;
            report_->rules[i].reason = outcomes_[i].reason;
            report_->rules[i].cause = outcomes_[i].cause;
        }
        report_->result = TOVUPF_APPLY_FAILED;
        return TOVUPF_APPLY_FAILED;
    }
    for (const Mapping &m : all) {
        if (m.router == ip_) { (m.family == 6 ? state6_ : state_).push_back(m); }
    }
    settled_.assign(state_.size(), false);
    settled6_.assign(state6_.size(), false);
    Plan(rules);

    Igd igd;
    igd.SetRunDeadline(deadline_, RunOverText(settings_));
    Granted address;
    Failure error;
    std::string tried;
    bool reached = false;
    auto tried1 = [&]() {
        tried += (tried.empty() ? "" : "; ") + error.text;
        return false;
    };
    auto tryIgd = [&]() { return igd.Open(router_, settings_, &error) || tried1(); };
    auto tryPcp = [&]() {
        address = Granted{};
        return PcpAnnounce(ip_, settings_.pcpMs, &address, &error) || tried1();
    };
    auto tryNatpmp = [&]() {
        address = Granted{};
        // A router that answers it has no address of its own to map on is reached all the same.
        return NatpmpAddress(ip_, settings_.natpmpMs, &address, &error) ||
               address.refusal == kNatpmpNetworkFailure || tried1();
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
            report_->method = "auto";
            report_->error = Failure(Cause::kUnreachable, why);
            for (RuleResult &r : report_->rules) {
                r.status = TOVUPF_RULE_NOT_SENT;
                r.reason = why;
                r.cause = Cause::kUnreachable;
            }
            report_->result = TOVUPF_APPLY_FAILED;
            return kNoProtocol;
        }
    } else {
        reached = method_ == "upnp" ? tryIgd() : method_ == "pcp" ? tryPcp() : tryNatpmp();
    }
    report_->method = method_;
    for (Want &w : wants_) { w.m.method = method_; }
    for (Want &w : wants6_) { w.m.method = method_; }
    if (!reached) {
        StopAll(error.cause, tried);
        keep_ = state_;  // unreachable: our record stays as it was
        keep_.insert(keep_.end(), state6_.begin(), state6_.end());
        return Finish();
    }
    if (method_ == "upnp" && (options_.szSrcIp == nullptr || options_.szSrcIp[0] == '\0') &&
        !igd.Info().lanAddress.empty()) {
        self_ = igd.Info().lanAddress;
    }
    Step(StepAbout{}, "reached %s", ip_.c_str());
    if (method_ == "upnp" && igd.Info().externalAnswered) {
        LearnOutside(igd.Info().externalIp);
    } else if (method_ == "natpmp") {
        LearnOutside(address.refusal == kNatpmpNetworkFailure ? "" : address.externalIp);
    }
    // PCP says its address in the answer to each mapping.
    router6_ = Router6Of(router_);
    Undo undo(router_, settings_, deadline_, router6_, method_ == "upnp" ? &igd : nullptr);
    undo_ = &undo;
    UndoOtherMethods();
    if (!options_.blDryRun && !Intend(&igd)) { return Finish(); }
    if (method_ == "upnp") {
        ApplyIgd(&igd);
        ApplyPinholesIgd(&igd);
    } else if (method_ == "natpmp") {
        ApplyNatpmp(address);
        NotSent6(Cause::kUnsupported, "NAT-PMP opens no IPv6 pinholes (the router's IGD or PCP would)");
    } else {
        ApplyPcp(address);
        ApplyPinholesPcp();
    }
    return Finish();
}

int ApplyByProtocol(const std::string &method, const HashNode *router, const HashNode *rules,
                const TOVUPFApplyOptions &options, ApplyResult *report) {
    if (router == nullptr || report == nullptr || !IsProtocolMethod(method)) {
        PF_ERR("Bad parameters");
        return TOVUPF_APPLY_FAILED;
    }
    try {
        ProtocolRun run(method, router, options, report);
        return run.Go(rules);
    } catch (const std::bad_alloc &) {
        PF_ERR("out of memory");
        report->error = Failure(Cause::kNoMemory, "out of memory");
        report->result = TOVUPF_APPLY_FAILED;
        return TOVUPF_APPLY_FAILED;
    }
}

}  // namespace tovu::road
