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

// Applies the router's rules again after its restart, on the one road.
int Reapply(const std::string &ip) {
    TOVUPFApplyOptions options{};
    options.szRouter = ip.c_str();
    TOVUPFApplyReport *report = nullptr;
    int rc = TOVUPFApplyRouter(&options, &report);
    if (rc != TOVUPF_APPLY_OK) {
        PF_ERR("%s: applying again after the router's restart: %s", ip.c_str(),
               report != nullptr && report->szError[0] != '\0' ? report->szError : "not every rule was applied");
    } else {
        PF_LOG(LOG_NOTICE, "%s: the router had restarted; its %d rules are applied again", ip.c_str(), report->nRules);
    }
    TOVUPFApplyReportFree(report);
    return rc == TOVUPF_APPLY_OK ? 1 : -1;
}

int Renew(const std::string &ip, int *next) {
    LockHold lock;
    if (!lock.held) {
        PF_ERR("%s: the apply lock is busy", ip.c_str());
        return -1;
    }
    Settings settings = LoadSettings();
    HashChain section = RouterSection(ip);
    std::vector<Mapping> ours = OursOf(ip);
    std::string method = MethodFor(section.get(), ours);
    *next = kIdleRoundSeconds;
    if (ours.empty() || !IsProtocolMethod(method)) { return 0; }
    std::string error;
    bool restarted = false;
    Igd igd;
    Granted now;
    if (method == "upnp") {
        if (!igd.Open(section.get(), settings, &error)) {
            PF_ERR("%s: %s", ip.c_str(), error.c_str());
            return -1;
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
            PF_ERR("%s: %s", ip.c_str(), error.c_str());
            return -1;
        }
        restarted = std::any_of(ours.begin(), ours.end(),
                                [&](const Mapping &m) { return EpochWentBack(m, now.epoch, NowSeconds()); });
    }
    if (restarted) {
        PF_LOG(LOG_NOTICE, "%s: the router restarted (our mappings are gone); applying its rules again", ip.c_str());
        int rc = Reapply(ip);
        *next = 1;
        for (const Mapping &m : OursOf(ip)) {
            if (m.expires > 0) { *next = std::max(1, static_cast<int>(m.expires - NowSeconds()) / 2); }
        }
        return rc;
    }
    bool failed = false;
    long long t = NowSeconds();
    for (Mapping &m : ours) {
        if (m.expires <= 0 || t < m.expires - m.lifetime / 2) { continue; }
        Granted g;
        bool ok = false;
        if (method == "natpmp") {
            ok = NatpmpMap(ip, m.proto, m.internal, m.external, m.lifetime, settings.natpmpMs, &g, &error);
        } else if (method == "pcp") {
            ok = PcpMap(ip, m.host, m.proto, m.internal, m.external, m.lifetime, &m.nonce, settings.pcpMs, &g, &error);
        } else {
            int rc = igd.Add(m, Description(m.rule), m.lifetime);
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
    if (!SaveState(ip, ours)) { return -1; }
    long long soonest = -1;
    for (const Mapping &m : ours) {
        if (m.expires <= 0) { continue; }
        long long due = m.expires - m.lifetime / 2 - NowSeconds();
        soonest = soonest < 0 ? due : std::min(soonest, due);
    }
    if (soonest >= 0) { *next = static_cast<int>(std::clamp<long long>(soonest, 1, 3600)); }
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
