// Renewal for keep: mappings renewed before half their lifetime is gone, and the rules applied
// again on the one road when the router restarted and lost them.
#include <algorithm>
#include <cstring>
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

// Seconds until the soonest of the mappings is due for renewal (half its lifetime), at least 1;
// the idle round when none lapses.
int NextRound(const std::vector<Mapping> &mappings) {
    long long soonest = -1;
    for (const Mapping &m : mappings) {
        if (m.expires <= 0) { continue; }
        long long due = m.expires - m.lifetime / 2 - NowSeconds();
        soonest = soonest < 0 ? due : std::min(soonest, due);
    }
    return soonest < 0 ? kIdleRoundSeconds : static_cast<int>(std::clamp<long long>(soonest, 1, 3600));
}

// Applies the router's rules again after its restart, on the one road.
int Reapply(const std::string &ip, Failure *why) {
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    options.szRouter = ip.c_str();
    TOVUPFApplyReport *report = nullptr;
    int rc = TOVUPFApplyRouter(&options, &report);
    if (rc != TOVUPF_APPLY_OK) {
        const TOVUPFError *e = TOVUPFErrorLast();
        std::string text = e->szMessage[0] != '\0' ? e->szMessage : "not every rule was applied";
        PF_ERR("%s: applying again after the router's restart: %s", ip.c_str(), text.c_str());
        *why = Failure(e->nCode != TOVUPF_E_NONE ? static_cast<Cause>(e->nCode) : Cause::kNotConfirmed,
                       "applying again after the router's restart: " + text);
    } else {
        PF_LOG(LOG_NOTICE, "%s: the router had restarted; its %d rules are applied again", ip.c_str(), report->nRules);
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
    HashChain section = RouterSection(ip);
    std::vector<Mapping> ours = OursOf(ip);
    std::string method = MethodFor(section.get(), ours);
    *next = kIdleRoundSeconds;
    if (ours.empty() || !IsProtocolMethod(method)) { return 0; }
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
    if (method == "upnp") {
        if (!igd.Open(section.get(), settings, &error)) {
            PF_ERR("%s: %s", ip.c_str(), error.text.c_str());
            return why->Fail(error.cause, ip + ": " + error.text), -1;
        }
        for (const Mapping &m : ours) {
            Mapping cur;
            int rc = igd.Get(m.proto, m.external, &cur);
            if (rc == 714 || (rc == 0 && cur.description.compare(0, std::strlen(kMarker), kMarker) != 0)) {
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
        int rc = Reapply(ip, why);
        *next = NextRound(OursOf(ip));
        return rc;
    }
    bool failed = false;
    long long t = NowSeconds();
    for (Mapping &m : ours) {
        if (m.expires <= 0 || t < m.expires - m.lifetime / 2) { continue; }
        Granted g;
        bool ok = false;
        const int left = budget(method == "natpmp" ? settings.natpmpMs : settings.pcpMs);
        if (method != "upnp" && left <= 0) {
            error = Failure(Cause::kTimedOut, RunOverText(settings));
        } else if (method == "natpmp") {
            ok = NatpmpMap(ip, m.proto, m.internal, m.external, m.lifetime, left, &g, &error);
        } else if (method == "pcp") {
            ok = PcpMap(ip, m.host, m.proto, m.internal, m.external, m.lifetime, &m.nonce, left, &g, &error);
        } else {
            int rc = igd.Add(m, Description(m.rule), m.lifetime);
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
        if (g.external != m.external) {
            PF_ERR("%s: renewing %d/%s, the router granted port %d instead", ip.c_str(), m.external, m.proto.c_str(),
                   g.external);
        }
        m.external = g.external;
        m.lifetime = g.lifetime > 0 ? g.lifetime : m.lifetime;
        m.expires = NowSeconds() + m.lifetime;
        m.epoch = g.epoch;
        PF_LOG(LOG_INFO, "%s: renewed %d/%s for %d s", ip.c_str(), m.external, m.proto.c_str(), m.lifetime);
    }
    if (!SaveState(ip, ours)) {
        return why->Fail(Cause::kIo, "cannot write the record of our mappings in /var/lib/portforward"), -1;
    }
    *next = NextRound(ours);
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
