// The protocol way through NAT-PMP and PCP: mappings with a lifetime, granted by a reply, which
// a router that restarted (its epoch went back) has lost.
#include <algorithm>
#include <string>

#include "lib/internal/log.h"
#include "road/protocol_run.h"

namespace tovu::road {

using namespace tovu::portmap;

namespace {

// NAT-PMP takes lifetime 0 as "remove": a router section asking for no expiry gets this instead.
constexpr int kDefaultTimedLease = 7200;

}  // namespace

void ProtocolRun::ApplyNatpmp(const Granted &address) {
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

void ProtocolRun::ApplyPcp(const Granted &announce) {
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
void ProtocolRun::ApplyTimed(uint32_t epoch, Remove remove, Map map) {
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
                m.expires = NowSeconds() + lease;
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

}  // namespace tovu::road
