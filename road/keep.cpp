// Renewal for keep: mappings renewed before half their lifetime is gone (never more often than a
// floor), and the rules applied again on the one road when the router restarted and lost them or
// an earlier run left mappings asked for and not confirmed.
#include <algorithm>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/failure.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "portmap/portmap.h"
#include "road/protocol_way.h"
#include "road/public_call.h"
#include "road/router_choice.h"

namespace tovu::road {

using namespace tovu::portmap;

namespace {

constexpr int kIdleRoundSeconds = 60;

// When a mapping is renewed: at half its lifetime, but never sooner than the floor after its
// grant, so that a router granting a second gets no request (and no log line) every second.
long long RenewAt(const Mapping &m, int floor) {
    long long granted = m.granted > 0 ? m.granted : m.expires - m.lifetime;
    return granted + std::max(m.lifetime / 2, floor);
}

// Seconds until the soonest of the mappings is due for renewal, at least 1; the idle round when
// none lapses.
int NextRound(const std::vector<Mapping> &mappings, int floor) {
    long long soonest = -1;
    for (const Mapping &m : mappings) {
        if (m.expires <= 0) { continue; }
        long long due = RenewAt(m, floor) - NowSeconds();
        soonest = soonest < 0 ? due : std::min(soonest, due);
    }
    return soonest < 0 ? kIdleRoundSeconds : static_cast<int>(std::clamp<long long>(soonest, 1, 3600));
}

// Applies the router's rules again on the one road (after its restart, or a run cut short).
int Reapply(const std::string &ip, const char *after, Failure *why) {
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    options.szRouter = ip.c_str();
    TOVUPFApplyReport *report = nullptr;
    int rc = TOVUPFApplyRouter(&options, &report);
    if (rc != TOVUPF_APPLY_OK) {
        const TOVUPFError *e = TOVUPFErrorLast();
        std::string text = e->szMessage[0] != '\0' ? e->szMessage : "not every rule was applied";
        PF_ERR("%s: applying again after %s: %s", ip.c_str(), after, text.c_str());
        *why = Failure(e->nCode != TOVUPF_E_NONE ? static_cast<Cause>(e->nCode) : Cause::kNotConfirmed,
                       std::string("applying again after ") + after + ": " + text);
    } else {
        PF_LOG(LOG_NOTICE, "%s: after %s, its %d rules are applied again", ip.c_str(), after, report->nRules);
    }
    TOVUPFApplyReportFree(report);
    return rc == TOVUPF_APPLY_OK ? 1 : -1;
}

int Renew(const std::string &ip, int *next, Failure *why) {
    LockHold lock;
    if (!lock.held) {
        PF_ERR("%s: the apply lock is busy", ip.c_str());
        return why->Fail(Cause::kBusy, "another apply, database update or settings change is running"), -1;
    }
    Settings settings = LoadSettings();
    const int floor = settings.renewFloorSeconds;
    HashChain section = RouterSection(ip);
    std::vector<Mapping> ours;
    std::string unreadable;
    if (!ReadOurs(ip, &ours, &unreadable)) { return why->Fail(Cause::kIo, unreadable), -1; }
    std::string method = MethodFor(section.get(), ours);
    *next = kIdleRoundSeconds;
    if (ours.empty() || !IsProtocolMethod(method)) { return 0; }
    auto again = [&](const char *after) {
        int rc = Reapply(ip, after, why);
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
    Failure error;
    bool restarted = false;
    // A round is one run: its exchanges together end by the run's deadline.
    const long long deadline = MonotonicMs() + settings.runSeconds * 1000LL;
    auto budget = [&](int exchangeMs) {
        return static_cast<int>(std::clamp<long long>(deadline - MonotonicMs(), 0, exchangeMs));
    };
    Igd igd;
    igd.SetRunDeadline(deadline, RunOverText(settings));
    Granted now;
    const std::string appliance = ApplianceId();
    if (method == "upnp") {
        if (!igd.Open(section.get(), settings, &error)) {
            PF_ERR("%s: %s", ip.c_str(), error.text.c_str());
            return why->Fail(error.cause, ip + ": " + error.text), -1;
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
            PF_ERR("%s: %s", ip.c_str(), error.text.c_str());
            return why->Fail(error.cause, ip + ": " + error.text), -1;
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
        const int left = budget(method == "natpmp" ? settings.natpmpMs : settings.pcpMs);
        if (method != "upnp" && left <= 0) {
            error = Failure(Cause::kTimedOut, RunOverText(settings));
        } else if (method == "natpmp") {
            ok = NatpmpMap(ip, m.proto, m.internal, m.external, timed, left, &g, &error);
        } else if (method == "pcp") {
            ok = PcpMap(ip, m.host, m.proto, m.internal, m.external, timed, &m.nonce, left, &g, &error);
        } else {
            int rc = igd.Add(m, Description(appliance, m.rule), asked);
            Mapping back;
            ok = rc == 0 && igd.Get(m.proto, m.external, &back) == 0;
            g.external = m.external;
            g.lifetime = ok ? back.lifetime : 0;
            if (!ok) {
                error = rc < 0    ? igd.LastError()
                        : rc != 0 ? Failure(Cause::kRefused, UpnpErrorText(rc))
                                  : Failure(Cause::kNotConfirmed, "not listed after renewal");
            }
        }
        if (!ok) {
            PF_ERR("%s: renewing %d/%s: %s", ip.c_str(), m.external, m.proto.c_str(), error.text.c_str());
            if (!failed) {
                *why = Failure(error.cause, "renewing " + std::to_string(m.external) + "/" + m.proto + ": " + error.text);
            }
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
    if (!SaveState(ip, ours)) {
        return why->Fail(Cause::kIo, "cannot write the record of our mappings in /var/lib/portforward"), -1;
    }
    *next = NextRound(ours, floor);
    return failed ? -1 : 0;
}

}  // namespace

}  // namespace tovu::road

using namespace tovu;
using namespace tovu::road;

extern "C" TOVUPF_API int TOVUPFMappingsRenew(const char *szRouter, int *pnNextSeconds) noexcept {
    return PublicCall([&](Failure *why) -> int {
        std::string ip;
        int next = kIdleRoundSeconds;
        int rc = RouterAddress(szRouter, &ip, why) ? Renew(ip, &next, why) : -1;
        if (pnNextSeconds != nullptr) { *pnNextSeconds = next; }
        return rc;
    });
}
