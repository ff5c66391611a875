// The protocol way through a UPnP IGD: it lists its mappings, so stale ones of ours are found
// on the router itself, and every new one is read back before it counts.
#include <algorithm>
#include <string>

#include "lib/internal/log.h"
#include "road/protocol_run.h"

namespace tovu::road {

using namespace tovu::portmap;

void ProtocolRun::ApplyIgd(Igd *igd) {
    const std::string marker = kMarker;
    auto isMarked = [&](const Mapping &m) { return m.description.compare(0, marker.size(), marker) == 0; };
    auto wanted = [&](const Mapping &m) {
        return std::any_of(wants_.begin(), wants_.end(), [&](const Want &w) {
            return w.m.proto == m.proto && w.m.external == m.external && w.m.host == m.host &&
                   w.m.internal == m.internal;
        });
    };
    std::vector<Mapping> listed;
    Failure error;
    if (!igd->List(&listed, &error)) {
        // Only our own record then says what is ours.
        PF_ERR("%s: %s", ip_.c_str(), error.text.c_str());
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
            Step(StepAbout{TOVUPF_STEP_WOULD_SEND}, "would remove our stale mapping %d/%s -> %s:%d", m.external,
                 m.proto.c_str(), m.host.c_str(), m.internal);
            continue;
        }
        int rc = igd->Delete(m.proto, m.external);
        if (rc == 0) {
            ++removed_;
            Step(StepAbout{TOVUPF_STEP_REMOVED, removed_}, "removed our stale mapping %d/%s -> %s:%d", m.external,
                 m.proto.c_str(), m.host.c_str(), m.internal);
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
            StopAll(Cause::kTimedOut, Budget(settings_.upnpMs) <= 0 ? RunOverText(settings_)
                                      : "the UPnP IGD did not answer within " + std::to_string(settings_.upnpMs) + " ms");
            return;
        }
        if (rc == 0) {
            // Ours: marked and made for this appliance or in our record; or made by another
            // method of ours that could not take it away (its description is the router's).
            bool byOther = std::any_of(keep_.begin(), keep_.end(), [&](const Mapping &k) {
                return k.method != "upnp" && k.proto == cur.proto && k.external == cur.external && k.host == cur.host;
            });
            bool ours = (isMarked(cur) && (cur.host == self_ || OursInState(cur))) || byOther;
            if (!ours) {
                o.refused = true;
                o.Why(Cause::kConflict, "external port " + what + " is held by " + cur.host + ":" +
                                            std::to_string(cur.internal) + " (\"" + cur.description +
                                            "\"), a mapping not ours");
                continue;
            }
            if (cur.host != w.m.host || cur.internal != w.m.internal) { igd->Delete(w.m.proto, w.m.external); }
        }
        const bool wasFree = rc == 714;
        rc = igd->Add(w.m, Description(w.m.rule), permanentOnly_ ? 0 : lease_);
        if (rc == kUpnpOnlyPermanentLeases && !permanentOnly_ && lease_ != 0) {
            // An IGD v1 router that keeps mappings until they are removed; keep renews nothing.
            PF_LOG(LOG_NOTICE, "%s: the IGD takes only permanent mappings (725); asking without a lease", ip_.c_str());
            permanentOnly_ = true;
            rc = igd->Add(w.m, Description(w.m.rule), 0);
        }
        if (igd->Overran()) {
            o.unconfirmed = true;
            o.reason = Budget(settings_.upnpMs) <= 0
                           ? RunOverText(settings_)
                           : "the UPnP IGD took longer than " + std::to_string(settings_.upnpMs) + " ms to answer";
            o.cause = Cause::kTimedOut;
            StopAll(Cause::kTimedOut, o.reason);
            return;
        }
        if (rc != 0) {
            o.refused = true;
            // A conflict on a port the router said was free is its secure mode: a host may map
            // ports only to itself.
            const bool secure = rc == kUpnpConflict && wasFree && w.m.host != self_;
            std::string hint = secure ? " (the router maps ports only to the host that asks, " + self_ + ", not to " +
                                            w.m.host + ": its secure mode)"
                             : rc == kUpnpConflict ? " (the port is mapped to another host)"
                             : rc == 606 ? " (the router lets a host map only to itself, or not this port)"
                                         : "";
            o.Why(rc == kUpnpConflict && !secure ? Cause::kConflict : rc < 0 ? Cause::kBadAnswer : Cause::kRefused,
                  "the router refused " + what + ": " + UpnpErrorText(rc) + hint);
            PF_ERR("%s: %s", ip_.c_str(), o.reason.c_str());
            continue;
        }
        Mapping back;
        rc = igd->Get(w.m.proto, w.m.external, &back);
        if (rc != 0 || back.host != w.m.host || back.internal != w.m.internal || !isMarked(back)) {
            o.unconfirmed = true;
            o.Why(Cause::kNotConfirmed, "the router does not list " + what + " as asked after adding it");
            Mapping m = w.m;
            Keep(m, -1);
            continue;
        }
        Granted_(w, w.m.external, back.lifetime, 0, "");
    }
}

}  // namespace tovu::road
