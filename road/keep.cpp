// Renewal for keep: mappings renewed before half their lifetime is gone, and the rules applied
// again on the one road when the router restarted and lost them.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "portmap/portmap.h"
#include "road/protocol_way.h"
#include "road/router_choice.h"

namespace tovu::road {

using namespace tovu::portmap;

namespace {

constexpr int kIdleRoundSeconds = 60;

// Applies the router's rules again on the one road (after its restart, or a run cut short).
int Reapply(const std::string &ip, const char *why) {
    TOVUPFApplyOptions options{};
    options.szRouter = ip.c_str();
    TOVUPFApplyReport *report = nullptr;
    int rc = TOVUPFApplyRouter(&options, &report);
    if (rc != TOVUPF_APPLY_OK) {
        PF_ERR("%s: applying again after %s: %s", ip.c_str(), why,
               report != nullptr && report->szError[0] != '\0' ? report->szError : "not every rule was applied");
    } else {
        PF_LOG(LOG_NOTICE, "%s: after %s, its %d rules are applied again", ip.c_str(), why, report->nRules);
    }
    TOVUPFApplyReportFree(report);
    return rc == TOVUPF_APPLY_OK ? 1 : -1;
}

// When a mapping is renewed: at half its lifetime, but never sooner than the floor after its
// grant, so that a router granting a second gets no request (and no log line) every second.
long long RenewAt(const Mapping &m, int floor) {
    long long granted = m.granted > 0 ? m.granted : m.expires - m.lifetime;
    return granted + std::max(m.lifetime / 2, floor);
}

// Seconds until the first renewal due among ours; the idle round when none lapses.
int NextRound(const std::vector<Mapping> &ours, int floor) {
    long long soonest = -1;
    for (const Mapping &m : ours) {
        if (m.expires <= 0) { continue; }
        long long due = RenewAt(m, floor) - NowSeconds();
        soonest = soonest < 0 ? due : std::min(soonest, due);
    }
    return soonest < 0 ? kIdleRoundSeconds : static_cast<int>(std::clamp<long long>(soonest, 1, 3600));
}

int Renew(const std::string &ip, int *next) {
    LockHold lock;
    if (!lock.held) {
        PF_ERR("%s: the apply lock is busy", ip.c_str());
        return -1;
    }
    Settings settings = LoadSettings();
    const int floor = settings.renewFloorSeconds;
    HashChain section = RouterSection(ip);
    std::vector<Mapping> ours;
    if (!ReadOurs(ip, &ours)) { return -1; }
    std::string method = MethodFor(section.get(), ours);
    *next = kIdleRoundSeconds;
    if (ours.empty() || !IsProtocolMethod(method)) { return 0; }
    auto again = [&](const char *why) {
        int rc = Reapply(ip, why);
        std::vector<Mapping> now;
        ReadOurs(ip, &now);
        *next = NextRound(now, floor);
        return rc;
    };
    if (std::any_of(ours.begin(), ours.end(), [](const Mapping &m) { return m.phase == Phase::Asking; })) {
        // A run was stopped or killed halfway: the road finishes what it asked, or undoes it.
        PF_LOG(LOG_NOTICE, "%s: an earlier run left mappings asked for and not confirmed; applying again", ip.c_str());
        return again("an unfinished run");
    }
    std::string error;
    bool restarted = false;
    Igd igd;
    Granted now;
    const std::string appliance = ApplianceId();
    if (method == "upnp") {
        if (!igd.Open(section.get(), settings, &error)) {
            PF_ERR("%s: %s", ip.c_str(), error.c_str());
            return -1;
        }
        for (const Mapping &m : ours) {
            Mapping cur;
            int rc = igd.Get(m.proto, m.external, &cur);
            if (rc == 714 || (rc == 0 && !OursByMark(cur, appliance, igd.Info().lanAddress, true))) {
                restarted = true;
                break;
            }
        }
    } else if (method == "natpmp" || method == "pcp") {
        bool ok = method == "natpmp" ? NatpmpAddress(ip, settings.natpmpMs, &now, &error)
                                     : PcpAnnounce(ip, settings.pcpMs, &now, &error);
        if (!ok) {
            PF_ERR("%s: %s", ip.c_str(), error.c_str());
            return -1;
        }
        restarted = std::any_of(ours.begin(), ours.end(),
                                [&](const Mapping &m) { return EpochWentBack(m, now.epoch, NowSeconds()); });
    }
    if (restarted) {
        PF_LOG(LOG_NOTICE, "%s: the router restarted (our mappings are gone); applying its rules again", ip.c_str());
        return again("the router's restart");
    }
    bool failed = false;
    // Asked for what the apply asks, not for what was granted last: a router that once granted
    // less must not be asked for less for ever.
    const int asked = LeaseAsked(section.get(), settings);
    const int timed = asked > 0 ? asked : kTimedLease;
    for (Mapping &m : ours) {
        if (m.expires <= 0 || NowSeconds() < RenewAt(m, floor)) { continue; }
        Granted g;
        bool ok = false;
        if (method == "natpmp") {
            ok = NatpmpMap(ip, m.proto, m.internal, m.external, timed, settings.natpmpMs, &g, &error);
        } else if (method == "pcp") {
            ok = PcpMap(ip, m.host, m.proto, m.internal, m.external, timed, &m.nonce, settings.pcpMs, &g, &error);
        } else {
            int rc = igd.Add(m, Description(appliance, m.rule), asked);
            Mapping back;
            ok = rc == 0 && igd.Get(m.proto, m.external, &back) == 0;
            g.external = m.external;
            g.lifetime = ok ? back.lifetime : 0;
            if (!ok) { error = rc != 0 ? UpnpErrorText(rc) : "not listed after renewal"; }
        }
        if (!ok) {
            PF_ERR("%s: renewing %d/%s: %s", ip.c_str(), m.external, m.proto.c_str(), error.c_str());
            failed = true;
            continue;
        }
        int lifetime = g.lifetime > 0 ? g.lifetime : m.lifetime;
        // One line when something changed, none for a renewal like the one before.
        if (g.external != m.external) {
            PF_ERR("%s: renewing %d/%s, the router granted port %d instead", ip.c_str(), m.external, m.proto.c_str(),
                   g.external);
        } else if (lifetime != m.lifetime) {
            PF_LOG(LOG_NOTICE, "%s: renewed %d/%s for %d s (was %d s)%s", ip.c_str(), m.external, m.proto.c_str(),
                   lifetime, m.lifetime, lifetime < floor ? ": it lapses between renewals" : "");
        }
        m.external = g.external;
        m.lifetime = lifetime;
        m.granted = NowSeconds();
        m.expires = m.granted + m.lifetime;
        if (method != "upnp") { m.epoch = g.epoch; }
    }
    if (!SaveState(ip, ours)) { return -1; }
    *next = NextRound(ours, floor);
    return failed ? -1 : 0;
}

}  // namespace

}  // namespace tovu::road

using namespace tovu;
using namespace tovu::road;

extern "C" TOVUPF_API int TOVUPFMappingsRenew(const char *szRouter, int *pnNextSeconds) noexcept {
    return Guard(-1, "out of memory", [&]() -> int {
        std::string ip;
        int next = kIdleRoundSeconds;
        int rc = RouterAddress(szRouter, &ip) ? Renew(ip, &next) : -1;
        if (pnNextSeconds != nullptr) { *pnNextSeconds = next; }
        return rc;
    });
}
