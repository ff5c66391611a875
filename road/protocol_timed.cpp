// The protocol way through NAT-PMP and PCP: mappings with a lifetime, granted by a reply, which
// a router that restarted (its epoch went back) has lost.
#include <algorithm>
#include <string>

#include "lib/internal/address.h"
#include "lib/internal/log.h"
#include "road/protocol_run.h"

namespace tovu::road {

using namespace tovu::portmap;

namespace {

// NAT-PMP takes lifetime 0 as "remove": a router section asking for no expiry gets this instead.
constexpr int kDefaultTimedLease = 7200;

}  // namespace

void ProtocolRun::ApplyNatpmp(const Granted &address) {
    const std::string sender = LocalAddressTowards(ip_, kPcpPort);
    ApplyTimed(address.epoch, settings_.natpmpMs,
        [&](const Mapping &s, int timeoutMs, Failure *error) {
            Granted g;
            return NatpmpMap(ip_, s.proto, s.internal, 0, 0, timeoutMs, &g, error);
        },
        [&](const Want &w, int lease, int timeoutMs, std::string *, Granted *g, Failure *error) {
            // The router maps to whoever sends the request, whatever the caller calls this appliance.
            if (w.m.host != sender) {
                return error->Fail(Cause::kUnsupported,
                                   "NAT-PMP maps ports only to the host that asks (" + sender + "), not to " + w.m.host);
            }
            return NatpmpMap(ip_, w.m.proto, w.m.internal, w.m.external, lease, timeoutMs, g, error);
        });
}

void ProtocolRun::ApplyPcp(const Granted &announce) {
    ApplyTimed(announce.epoch, settings_.pcpMs,
        [&](const Mapping &s, int timeoutMs, Failure *error) {
            Granted g;
            std::string nonce = s.nonce;
            return PcpMap(ip_, s.host, s.proto, s.internal, s.external, 0, &nonce, timeoutMs, &g, error);
        },
        [&](const Want &w, int lease, int timeoutMs, std::string *nonce, Granted *g, Failure *error) {
            return PcpMap(ip_, w.m.host, w.m.proto, w.m.internal, w.m.external, lease, nonce, timeoutMs, g, error);
        });
}

template <typename Remove, typename Map>
void ProtocolRun::ApplyTimed(uint32_t epoch, int exchangeMs, Remove remove, Map map) {
    // An epoch that went back means the router restarted and lost every mapping.
    bool restarted = std::any_of(state_.begin(), state_.end(),
                                 [&](const Mapping &s) { return s.method == method_ && EpochWentBack(s, epoch, NowSeconds()); });
    if (restarted) {
        PF_LOG(LOG_NOTICE, "%s: the %s epoch went back: the router restarted and lost its mappings", ip_.c_str(),
               method_.c_str());
    }
    auto same = [](const Mapping &a, const Mapping &b) {
        return a.proto == b.proto && a.internal == b.internal && a.host == b.host;
    };
    Failure error;
    for (const Mapping &s : state_) {
        if (s.method != method_ || restarted) { continue; }
        if (std::any_of(wants_.begin(), wants_.end(),
                        [&](const Want &w) { return same(w.m, s) && w.m.external == s.external; })) {
            continue;
        }
        const int budget = Budget(exchangeMs);
        if (options_.blDryRun) {
            Step(StepAbout{TOVUPF_STEP_WOULD_SEND}, "would remove our stale mapping %d/%s", s.external, s.proto.c_str());
        } else if (budget <= 0) {
            Keep(s, -1);  // out of time: a later run removes it
        } else if (remove(s, budget, &error)) {
            ++removed_;
            Step(StepAbout{TOVUPF_STEP_REMOVED, removed_}, "removed our stale mapping %d/%s -> %s:%d", s.external,
                 s.proto.c_str(), s.host.c_str(), s.internal);
        } else {
            PF_ERR("%s: cannot remove our mapping %d/%s: %s", ip_.c_str(), s.external, s.proto.c_str(),
                   error.text.c_str());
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
        const int budget = Budget(exchangeMs);
        if (budget <= 0) {
            StopAll(Cause::kTimedOut, RunOverText(settings_));
            return;
        }
        Granted g;
        error.Clear();
        bool mapped = map(w, lease, budget, &nonce, &g, &error);
        // PCP answers with the outside address, a refusal included (no resources: none to map on).
        if (method_ == "pcp" && !g.externalIp.empty() &&
            (mapped || g.refusal == kPcpNoResources || g.refusal == kPcpCannotProvideExternal)) {
            LearnOutside(g.refusal == kPcpCannotProvideExternal ? "" : g.externalIp);
        }
        if (!mapped && method_ == "natpmp" && g.refusal == kNatpmpNetworkFailure) { LearnOutside(""); }
        if (!mapped) {
            if (error.cause == Cause::kTimedOut) {
                if (Budget(exchangeMs) <= 0) { error.text = RunOverText(settings_); }
                // The router may hold it: ours until a later run removes it.
                Mapping m = w.m;
                m.nonce = nonce;
                m.lifetime = lease;
                m.expires = NowSeconds() + lease;
                Keep(m, -1);
                o.unconfirmed = true;
                o.reason = error.text;
                o.cause = Cause::kTimedOut;
                StopAll(Cause::kTimedOut, error.text);
                return;
            }
            o.refused = true;
            o.Why(error.cause, "the router refused " + what + ": " + error.text);
            PF_ERR("%s: %s", ip_.c_str(), o.reason.c_str());
            continue;
        }
        if (g.external != w.m.external) {
            // The router offers another port than the one asked: the far side would knock on the
            // wrong one. Taken away again; held (and recorded) only when that fails.
            Mapping offered = w.m;
            offered.external = g.external;
            offered.nonce = nonce;
            Failure why;
            o.refused = true;
            std::string offer = "the router offered external port " + std::to_string(g.external) + " in place of " +
                                what + " (taken or not allowed)";
            if (remove(offered, Budget(exchangeMs), &why)) {
                o.Why(Cause::kRefused, offer + "; removed again");
            } else {
                o.Why(Cause::kRefused,
                      offer + "; it could not be removed again (" + why.text + ") and is recorded as ours");
                Granted_(w, g.external, g.lifetime, g.epoch, nonce);
            }
            PF_ERR("%s: %s", ip_.c_str(), o.reason.c_str());
            continue;
        }
        Granted_(w, g.external, g.lifetime, g.epoch, nonce);
    }
}

}  // namespace tovu::road
