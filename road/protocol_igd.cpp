// The protocol way through a UPnP IGD: it lists its mappings, so stale ones of ours are found
// on the router itself (by the mark that names this appliance), and every new one is read back
// before it counts.
#include <algorithm>
#include <string>

#include "lib/internal/log.h"
#include "lib/internal/shown.h"
#include "road/protocol_run.h"

namespace tovu::road {

using namespace tovu::portmap;

void ProtocolRun::ApplyIgd(Igd *igd) {
    auto ours = [&](const Mapping &m) { return OursByMark(m, appliance_, self_, OursInState(m)); };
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
        listed.clear();
    }
    std::vector<Mapping> stale;
    for (const Mapping &m : listed) {
        if (ours(m) && !wanted(m)) { stale.push_back(m); }
    }
    for (const Mapping &s : state_) {
        if (s.method != "upnp" || wanted(s)) { continue; }
        bool seen = std::any_of(stale.begin(), stale.end(), [&](const Mapping &m) {
            return m.proto == s.proto && m.external == s.external;
        });
        if (seen) { continue; }
        Mapping cur;
        int rc = igd->Get(s.proto, s.external, &cur);
        if (rc == 0 && ours(cur) && cur.host == s.host) {
            stale.push_back(cur);
        } else if (rc == 714 || rc == 0) {
            Settle(s);  // gone, or someone else's now
        }
    }
    for (const Mapping &m : stale) {
        if (options_.blDryRun) {
            Step(StepAbout{TOVUPF_STEP_WOULD_SEND}, "would remove our stale mapping %d/%s -> %s:%d", m.external,
                 m.proto.c_str(), m.host.c_str(), m.internal);
            continue;
        }
        int rc = igd->Delete(m.proto, m.external);
        Mapping gone = m;
        gone.router = ip_;
        if (rc == 0) {
            ++removed_;
            Settle(gone);
            Step(StepAbout{TOVUPF_STEP_REMOVED, removed_}, "removed our stale mapping %d/%s -> %s:%d", m.external,
                 m.proto.c_str(), m.host.c_str(), m.internal);
        } else {
            PF_ERR("%s: cannot remove our mapping %d/%s: %s", ip_.c_str(), m.external, m.proto.c_str(),
                   UpnpErrorText(rc).c_str());
            gone.rule = RuleOfMark(m.description);
            Settle(gone);
            Keep(gone, -1);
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
        if (rc < 0) {
            // Garbage, not an answer: nothing it says about the port can be relied on.
            StopAll(igd->LastError().cause,
                    "the UPnP IGD's answer about " + what + " is not a UPnP answer: " + igd->LastError().text);
            return;
        }
        if (rc == 0) {
            // Ours: marked so; or made by another method of ours that could not take it away (its
            // description is the router's, so it is made anew under our mark).
            auto other = [&](const Mapping &k) {
                return k.method != "upnp" && k.proto == cur.proto && k.external == cur.external && k.host == cur.host;
            };
            const bool byOther = std::any_of(keep_.begin(), keep_.end(), other);
            if (!ours(cur) && !byOther) {
                o.refused = true;
                o.Why(Cause::kConflict, "external port " + what + " is held by " + Shown(cur.host) + ":" +
                                            std::to_string(cur.internal) + " (\"" + Shown(cur.description) +
                                            "\"), a mapping not ours");
                Settle(w.m);
                continue;
            }
            if (byOther) {
                // Once gone, that method's record of it would only remove ours later.
                if (igd->Delete(w.m.proto, w.m.external) == 0) {
                    for (const Mapping &k : keep_) {
                        if (other(k)) { Settle(k); }
                    }
                    std::erase_if(keep_, other);
                }
            } else if (cur.host != w.m.host || cur.internal != w.m.internal) {
                igd->Delete(w.m.proto, w.m.external);
            }
        }
        const bool wasFree = rc == 714;
        rc = igd->Add(w.m, Description(appliance_, w.m.rule), permanentOnly_ ? 0 : lease_);
        if (rc == kUpnpOnlyPermanentLeases && !permanentOnly_ && lease_ != 0) {
            // An IGD v1 router that keeps mappings until they are removed; keep renews nothing.
            PF_LOG(LOG_NOTICE, "%s: the IGD takes only permanent mappings (725); asking without a lease", ip_.c_str());
            permanentOnly_ = true;
            rc = igd->Add(w.m, Description(appliance_, w.m.rule), 0);
        }
        if (igd->Overran()) {
            KeepAsked(w);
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
        // Re-adding a mapping keeps the description it had, so one of ours marked the earlier
        // way still reads back as ours.
        Mapping back;
        rc = igd->Get(w.m.proto, w.m.external, &back);
        if (rc != 0 || back.host != w.m.host || back.internal != w.m.internal || !ours(back)) {
            o.unconfirmed = true;
            o.Why(Cause::kNotConfirmed, "the router does not list " + what + " as asked after adding it" +
                                            (rc < 0 ? " (" + igd->LastError().text + ")" : ""));
            KeepAsked(w);
            continue;
        }
        Granted_(w, w.m.external, back.lifetime, 0);
    }
}

}  // namespace tovu::road
