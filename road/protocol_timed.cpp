// The protocol way through NAT-PMP and PCP: mappings with a lifetime, granted by a reply, which
// a router that restarted (its epoch went back) has lost.
#include <algorithm>
#include <string>

#include "lib/internal/address.h"
#include "lib/internal/log.h"
#include "road/protocol_run.h"

namespace tovu::road {

using namespace tovu::portmap;

// NAT-PMP takes lifetime 0 as "remove": a router section asking for no expiry gets this instead.
int ProtocolRun::TimedLease() const { return lease_ > 0 ? lease_ : kTimedLease; }

void ProtocolRun::ApplyNatpmp(const Granted &address) {
    const std::string sender = LocalAddressTowards(ip_, kPcpPort);
    ApplyTimed(address.epoch, settings_.natpmpMs,
        [&](const Want &w, int lease, int timeoutMs, Granted *g, Failure *error) {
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
        [&](const Want &w, int lease, int timeoutMs, Granted *g, Failure *error) {
            std::string nonce = w.m.nonce;  // recorded before the request went
            return PcpMap(ip_, w.m.host, w.m.proto, w.m.internal, w.m.external, lease, &nonce, timeoutMs, g, error);
        });
}

template <typename Map>
void ProtocolRun::ApplyTimed(uint32_t epoch, int exchangeMs, Map map) {
    // An epoch that went back means the router restarted and lost every mapping. Only a grant
    // tells an epoch: a record still asking has none.
    bool restarted = std::any_of(state_.begin(), state_.end(), [&](const Mapping &s) {
        return s.method == method_ && s.phase == Phase::Held && EpochWentBack(s, epoch, NowSeconds());
    });
    if (restarted) {
        PF_LOG(LOG_NOTICE, "%s: the %s epoch went back: the router restarted and lost its mappings", ip_.c_str(),
               method_.c_str());
    }
    auto asked = [](const Mapping &s) { return s.asked != 0 ? s.asked : s.external; };
    Failure error;
    for (const Mapping &s : state_) {
        if (s.method != method_) { continue; }
        if (std::any_of(wants_.begin(), wants_.end(),
                        [&](const Want &w) { return SameMapping(w.m, s) && w.m.external == asked(s); })) {
            continue;  // asked for again below, which finishes one a killed run left asking
        }
        // Removed even after a restart: a router whose epoch misleads would keep them open
        // until they lapse, and removing what is gone costs one answer.
        const int budget = Budget(exchangeMs);
        if (options_.blDryRun) {
            Step(StepAbout{TOVUPF_STEP_WOULD_SEND}, "would remove our stale mapping %d/%s", s.external, s.proto.c_str());
        } else if (budget <= 0) {
            // Out of time: it stays recorded, for a later run to remove.
        } else if (undo_->Remove(s, &error)) {
            ++removed_;
            Settle(s);
            Step(StepAbout{TOVUPF_STEP_REMOVED, removed_}, "removed our stale mapping %d/%s -> %s:%d", s.external,
                 s.proto.c_str(), s.host.c_str(), s.internal);
        } else if (restarted) {
            Settle(s);  // the router lost it with the rest
            PF_LOG(LOG_NOTICE, "%s: %d/%s went with the router's restart (%s)", ip_.c_str(), s.external,
                   s.proto.c_str(), error.text.c_str());
        } else {
            PF_ERR("%s: cannot remove our mapping %d/%s: %s", ip_.c_str(), s.external, s.proto.c_str(),
                   error.text.c_str());
        }
    }
    const int lease = TimedLease();
    for (const Want &w : wants_) {
        Outcome &o = outcomes_[static_cast<std::size_t>(w.rule)];
        if (o.invalid) { continue; }
        const std::string what = std::to_string(w.m.external) + "/" + w.m.proto;
        if (SkippedInDryRun(w, &o)) { continue; }
        const int budget = Budget(exchangeMs);
        if (budget <= 0) {
            StopAll(Cause::kTimedOut, RunOverText(settings_));
            return;
        }
        Granted g;
        error.Clear();
        const bool mapped = map(w, lease, budget, &g, &error);
        // PCP answers with the outside address, a refusal included (no resources: none to map on).
        if (method_ == "pcp" && !g.externalIp.empty() &&
            (mapped || g.refusal == kPcpNoResources || g.refusal == kPcpCannotProvideExternal)) {
            LearnOutside(g.refusal == kPcpCannotProvideExternal ? "" : g.externalIp);
        }
        if (!mapped && method_ == "natpmp" && g.refusal == kNatpmpNetworkFailure) { LearnOutside(""); }
        if (!mapped) {
            if (error.cause == Cause::kTimedOut || error.cause == Cause::kBadAnswer) {
                if (error.cause == Cause::kTimedOut && Budget(exchangeMs) <= 0) { error.text = RunOverText(settings_); }
                // The router may hold it: ours until a later run finishes or removes it.
                KeepAsked(w);
                o.unconfirmed = true;
                o.reason = error.text;
                o.cause = error.cause;
                StopAll(error.cause, error.text);
                return;
            }
            o.refused = true;
            o.Why(error.cause, "the router refused " + what + ": " + error.text);
            PF_ERR("%s: %s", ip_.c_str(), o.reason.c_str());
            continue;
        }
        if (g.external != w.m.external) {
            // The router offers another port than the one asked: the far side would knock on the
            // wrong one. Taken away again; held (and recorded) only when that fails. A run killed
            // meanwhile left it recorded as asked for, which the next run undoes by the inside port.
            Mapping offered = w.m;
            offered.external = g.external;
            Failure why;
            o.refused = true;
            std::string offer = "the router offered external port " + std::to_string(g.external) + " in place of " +
                                what + " (taken or not allowed)";
            if (undo_->Remove(offered, &why)) {
                Settle(offered);
                o.Why(Cause::kRefused, offer + "; removed again");
            } else {
                o.Why(Cause::kRefused,
                      offer + "; it could not be removed again (" + why.text + ") and is recorded as ours");
                Granted_(w, g.external, g.lifetime, g.epoch);
            }
            PF_ERR("%s: %s", ip_.c_str(), o.reason.c_str());
            continue;
        }
        Granted_(w, g.external, g.lifetime, g.epoch);
    }
}

}  // namespace tovu::road
