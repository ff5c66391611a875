// pfctl mappings, pfctl keep and pfctl router detect: routers reached by the standard
// port-mapping protocols (UPnP IGD, NAT-PMP, PCP).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tovu/core.h>

#include "lib/internal/address.h"
#include "lib/internal/clock.h"
#include "lib/internal/shown.h"
#include "netwatch.h"
#include "portmap/url.h"
#include "pfctl.h"

namespace pfctl {

namespace {

volatile sig_atomic_t gStop = 0;
volatile sig_atomic_t gReload = 0;
// The signal handlers' wake-up call to the pause: a byte on a pipe, so that a signal that comes
// just before the pause begins is not missed until the round after.
int gWake[2] = {-1, -1};

// How often keep looks again for a router while none is set up.
constexpr int kIdleRecheckSeconds = 60;

void Wake() {
    if (gWake[1] >= 0) { (void)!write(gWake[1], "x", 1); }
}
void OnStop(int) {
    gStop = 1;
    Wake();
}
void OnReload(int) {
    gReload = 1;
    Wake();
}

// The one router address a verb may be given, checked; 0 or the exit status of a refusal.
int RouterOperand(const Args &args, const char *verb, std::string *router) {
    if (args.operands.size() > 1) { return UsageError(verb, "takes at most one router address"); }
    if (!args.operands.empty()) { *router = args.operands[0]; }
    if (!router->empty() && !tovu::IsDottedIpv4(*router)) { return Error("\"%s\" is not an IPv4 address", router->c_str()); }
    return 0;
}

int MaxBackoff() {
    char text[32] = {};
    if (TLIBCFileGetKeyValue(kDefaultsFile, "portmap_keep_max_backoff", text, sizeof text, 0) > 0) {
        int v = std::atoi(text);
        if (v > 0) { return v; }
    }
    return 300;
}

// Where this appliance stands: the router in front of it and its own address towards it.
std::string Standing(const std::string &given, std::string *router) {
    std::string problem;
    router->clear();
    if (!RouterToApply(given, router, &problem)) { return "no router"; }
    std::string self = tovu::LocalAddressTowards(*router, 80);
    return (self.empty() ? "no address" : self) + " towards " + *router;
}

// The rules applied again on the one road, to the router now in front.
void ApplyAgain(const std::string &router) {
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    options.szRouter = router.c_str();
    TOVUPFApplyReport *report = nullptr;
    int rc = TOVUPFApplyRouter(&options, &report);
    if (rc == TOVUPF_APPLY_OK) {
        syslog(LOG_NOTICE, "%s: its rules are applied again", router.c_str());
    } else {
        syslog(LOG_WARNING, "%s: applying its rules again: %s", router.c_str(),
               report != nullptr && report->szError[0] != '\0' ? tovu::Shown(report->szError).c_str()
                                                                : "not every rule was applied");
    }
    TOVUPFApplyReportFree(report);
}

// Sleeps up to seconds, waking early when asked to stop or to reload, or when this appliance's
// address or its router changed: then its rules go to the router now in front of it, at once.
void Pause(int seconds, NetWatch &watch, const std::string &given, std::string *standing) {
    const long end = tovu::NowMs() + seconds * 1000L;
    for (;;) {
        const long left = end - tovu::NowMs();
        if (gStop || gReload || left <= 0) { return; }
        if (!watch.Wait(static_cast<int>(left), gWake[0])) { continue; }
        std::string router;
        std::string after = Standing(given, &router);
        if (after == *standing) { continue; }
        syslog(LOG_NOTICE, "this appliance changed: %s, was %s; applying its rules again", after.c_str(),
               standing->c_str());
        *standing = after;
        if (!router.empty()) { ApplyAgain(router); }
        return;
    }
}

}  // namespace

bool ProtocolValues(const Args &args, std::vector<std::pair<const char *, std::string>> *values) {
    if (const std::string *m = args.Value("--method")) {
        std::string method = Lower(*m);
        if (method != "web" && method != "upnp" && method != "natpmp" && method != "pcp" && method != "auto") {
            Error("--method: \"%s\" is none of web, upnp, natpmp, pcp, auto", m->c_str());
            return false;
        }
        values->emplace_back("method", method);
    }
    if (const std::string *u = args.Value("--upnp-url"); u != nullptr && u->empty()) {
        // Empty: no address of its own any more, the IGD is searched for again.
        values->emplace_back("upnp_url", "");
    } else if (u != nullptr) {
        // What the library would refuse later is refused now, by the library's own reading.
        std::string host, path;
        int port = 0;
        if (!tovu::portmap::SplitUrl(*u, &host, &port, &path) || u->find_first_of("\t") != std::string::npos) {
            Error("--upnp-url: \"%s\" is not an http:// address with a numeric IPv4 host and a port from 1 to 65535 "
                  "(\"\" searches again)",
                  tovu::Shown(*u).c_str());
            return false;
        }
        values->emplace_back("upnp_url", *u);
    }
    if (const std::string *l = args.Value("--lease")) {
        if (l->empty() || l->size() > 6 || l->find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(l->c_str()) > 604800) {
            Error("--lease: \"%s\" is not a number of seconds from 0 to 604800", l->c_str());
            return false;
        }
        values->emplace_back("lease", *l);
    }
    return true;
}

int CmdMappings(const Args &args) {
    std::string router;
    if (int rc = RouterOperand(args, "mappings", &router); rc != 0) { return rc; }
    if (args.Has("--remove")) {
        int removed = TOVUPFMappingsRemove(router.c_str());
        if (removed < 0) { return Error("could not remove our mappings: %s", tovu::Shown(TOVUPFErrorLast()->szMessage).c_str()); }
        std::printf("removed %d mapping%s of ours\n", removed, removed == 1 ? "" : "s");
        return 0;
    }
    TOVUPFMappingList *list = nullptr;
    if (TOVUPFMappingsGet(router.c_str(), &list) != 0) {
        return Error("cannot list the mappings of %s: %s", router.empty() ? "the gateway" : router.c_str(),
                     tovu::Shown(TOVUPFErrorLast()->szMessage).c_str());
    }
    std::printf("%s (%s): %d mapping%s%s\n", list->szRouter, list->szMethod, list->nMappings,
                list->nMappings == 1 ? "" : "s", std::string(list->szMethod) == "upnp" ? "" : " of ours");
    // Every LAN device may write what it likes into its mapping's description.
    using tovu::Shown;
    for (int i = 0; i < list->nMappings; ++i) {
        const TOVUPFMapping &m = *TOVUPFMappingListAt(list, i);
        std::string lease = m.nLeaseSeconds > 0 ? std::to_string(m.nLeaseSeconds) + " s" : "no expiry";
        std::string said = m.blOurs ? std::string("rule ") + m.szRule : std::string(m.szDescription);
        if (m.blOurs && m.nFamily == 6 && m.szDescription[0] != '\0') { said += std::string(": ") + m.szDescription; }
        if (m.nFamily == 6) {
            // A pinhole: the inside address itself, its port opened.
            std::printf("%c %-3s pinhole [%s]:%d  %s  %s\n", m.blOurs ? '*' : ' ', Shown(m.szProto).c_str(),
                        Shown(m.szHost).c_str(), m.nInternalPort, m.nLeaseSeconds > 0 ? lease.c_str() : "closed",
                        Shown(said).c_str());
            continue;
        }
        std::printf("%c %-3s %5d -> %s:%d  %s  %s\n", m.blOurs ? '*' : ' ', Shown(m.szProto).c_str(), m.nExternalPort,
                    Shown(m.szHost).c_str(), m.nInternalPort, lease.c_str(), Shown(said).c_str());
    }
    TOVUPFMappingListFree(list);
    return 0;
}

int CmdKeep(const Args &args) {
    std::string router;
    if (int rc = RouterOperand(args, "keep", &router); rc != 0) { return rc; }
    OpenLog("pfctl-keep", LOG_DAEMON);
    if (pipe2(gWake, O_CLOEXEC | O_NONBLOCK) != 0) { return Error("cannot make a pipe: %s", std::strerror(errno)); }
    // SIGTERM (and ^C) end it after the round in hand; SIGHUP, which a service manager sends to
    // reload, reads the settings again and starts a round now instead of ending the service.
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction reload {};
    reload.sa_handler = OnReload;
    sigaction(SIGHUP, &reload, nullptr);
    int maxBackoff = MaxBackoff();
    int backoff = 0;
    syslog(LOG_INFO, "keeping the mappings of %s", router.empty() ? "the default gateway" : router.c_str());
    NetWatch watch;
    if (!watch.Open()) {
        syslog(LOG_WARNING, "cannot watch the network (netlink: %m): a new address is noticed at the next round only");
    }
    std::string front;
    std::string standing = Standing(router, &front);
    std::string idle;  // why there is nothing to keep yet, said once
    while (!gStop) {
        if (gReload) {
            gReload = 0;
            maxBackoff = MaxBackoff();
            backoff = 0;
            syslog(LOG_NOTICE, "SIGHUP: the settings are read again");
        }
        // A machine just installed has no router set up: keep waits for one, without a word more
        // than once (a router set, a default gateway coming up, or a reload wakes it).
        std::string problem;
        if (!RouterToApply(router, &front, &problem)) {
            if (problem != idle) { syslog(LOG_NOTICE, "nothing to keep yet: %s; waiting for a router", problem.c_str()); }
            idle = problem;
            backoff = 0;
            Pause(kIdleRecheckSeconds, watch, router, &standing);
            continue;
        }
        if (!idle.empty()) { syslog(LOG_NOTICE, "keeping the mappings of %s", front.c_str()); }
        idle.clear();
        int next = 0;
        // The router every command means when none is named: the only one set up, else the
        // default gateway.
        int rc = TOVUPFMappingsRenew(front.c_str(), &next);
        if (rc < 0) {
            backoff = backoff == 0 ? 1 : std::min(backoff * 2, maxBackoff);
            syslog(LOG_WARNING, "the router is away or refused (%s); trying again in %d s", tovu::Shown(TOVUPFErrorLast()->szMessage).c_str(),
                   backoff);
            next = backoff;
        } else {
            if (backoff > 0) { syslog(LOG_NOTICE, "the router answers again"); }
            backoff = 0;
        }
        if (!gStop && !gReload) { Pause(std::max(1, next), watch, router, &standing); }
    }
    syslog(LOG_INFO, "stopped");
    closelog();
    return 0;
}

int CmdRouterDetect(const Args &args) {
    std::string router;
    if (int rc = RouterOperand(args, "router detect", &router); rc != 0) { return rc; }
    TOVUPFDetectReport *d = nullptr;
    if (TOVUPFRouterDetect(router.c_str(), &d) != 0) {
        return Error("cannot detect the router: %s", tovu::Shown(TOVUPFErrorLast()->szMessage).c_str());
    }
    // What the router says of itself is its own text.
    using tovu::Shown;
    std::printf("router %s\n", d->szRouter);
    if (d->blUpnp) {
        std::printf("  UPnP IGD: %s (%s %s), external address %s\n    %s\n", Shown(d->szUpnpName).c_str(),
                    Shown(d->szUpnpManufacturer).c_str(), Shown(d->szUpnpModel).c_str(),
                    d->szUpnpExternalIp[0] != '\0' ? Shown(d->szUpnpExternalIp).c_str() : "none",
                    Shown(d->szUpnpUrl).c_str());
    } else {
        std::printf("  UPnP IGD: no answer\n");
    }
    std::printf("  NAT-PMP:  %s%s\n", d->blNatpmp ? "external address " : "no answer",
                d->blNatpmp && d->szNatpmpExternalIp[0] == '\0' ? "none" : Shown(d->szNatpmpExternalIp).c_str());
    std::printf("  PCP:      %s\n", d->blPcp ? "answers" : "no answer");
    std::printf("  web:      %s%s%s\n", d->blWeb ? "answers" : "no answer", d->szWebTitle[0] != '\0' ? ", title: " : "",
                Shown(d->szWebTitle).c_str());
    std::printf("  models that might fit: %s\n", d->szModels[0] != '\0' ? Shown(d->szModels).c_str() : "none found");
    if (d->szNotes[0] != '\0') { std::printf("  notes: %s\n", Shown(d->szNotes).c_str()); }
    TOVUPFDetectReportFree(d);
    return 0;
}

}  // namespace pfctl
