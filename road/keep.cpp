// Renewal for keep: mappings renewed before half their lifetime is gone (never more often than a
// floor), each router asked now and then whether it restarted, and the rules applied again on
// the one road when it lost them or an earlier run left mappings asked for and not confirmed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/child_process.h"
#include "lib/internal/clock.h"
#include "lib/internal/failure.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/shown.h"
#include "portmap/address.h"
#include "portmap/ipv6.h"
#include "portmap/portmap.h"
#include "road/protocol_undo.h"
#include "road/protocol_way.h"
#include "road/public_call.h"
#include "road/router_choice.h"

extern char **environ;

namespace tovu::road {

using namespace tovu::portmap;

namespace {

constexpr int kIdleRoundSeconds = 60;

// The outside address each router had at keep's last look, for as long as keep runs.
std::map<std::string, std::string> &LastOutside() {
    static std::map<std::string, std::string> last;
    return last;
}

// The administrator's program for a changed outside address, through the one bounded runner:
// no shell, the values in its environment beside the caller's, killed at its deadline.
void RunAddressProgram(const Settings &settings, const std::string &ip, const Outside &now, const std::string &was) {
    const std::string &program = settings.addressProgram;
    if (program.empty()) { return; }
    struct stat st {};
    if (program[0] != '/' || stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0) {
        PF_ERR("portmap_address_program \"%s\" is not an absolute path of a program", program.c_str());
        return;
    }
    std::vector<std::string> env = {"TOVUPF_ROUTER=" + ip, "TOVUPF_OUTSIDE_ADDRESS=" + now.address,
                                    std::string("TOVUPF_OUTSIDE_KIND=") + KindName(now.kind),
                                    "TOVUPF_PREVIOUS_ADDRESS=" + was};
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "TOVUPF_", 7) != 0) { env.emplace_back(*e); }
    }
    std::vector<char *> envp;
    for (std::string &e : env) { envp.push_back(e.data()); }
    envp.push_back(nullptr);
    ChildOptions options;
    options.deadlineMs = NowMs() + settings.addressProgramSeconds * 1000L;
    options.captureError = true;
    options.envp = envp.data();
    ChildOutcome end = RunChild({program}, options);
    if (end.Ok()) {
        PF_LOG(LOG_INFO, "%s: ran %s for the new outside address", ip.c_str(), program.c_str());
        return;
    }
    const std::string how = end.end == ChildEnd::kTimedOut ? "did not end within its deadline and was stopped"
                            : end.end == ChildEnd::kSpawnFailed ? std::string("could not be run: ") + std::strerror(end.error)
                                                                 : "ended with status " + std::to_string(end.Status());
    PF_ERR("%s for the new outside address of %s %s", program.c_str(), ip.c_str(), how.c_str());
}

// Logs a change of the router's outside address (and runs the program for it); the first look
// only says what it is.
void NoteOutside(const Settings &settings, const std::string &ip, const Outside &now) {
    auto [it, first] = LastOutside().emplace(ip, now.address);
    if (first) {
        PF_LOG(LOG_INFO, "%s: the outside address is %s (%s)", ip.c_str(), now.address.empty() ? "none" : now.address.c_str(),
               KindName(now.kind));
    }
    if (first || it->second == now.address) { return; }
    const std::string was = it->second;
    it->second = now.address;
    PF_LOG(LOG_NOTICE, "%s: the outside address changed from %s to %s (%s)", ip.c_str(),
           was.empty() ? "none" : was.c_str(), now.address.empty() ? "none" : now.address.c_str(), KindName(now.kind));
    RunAddressProgram(settings, ip, now, was);
}

// When a mapping is renewed: at half its lifetime, but never sooner than the floor after its
// grant, so that a router granting a second gets no request (and no log line) every second.
long long RenewAt(const Mapping &m, int floor) {
    long long granted = m.granted > 0 ? m.granted : m.expires - m.lifetime;
    return granted + std::max(m.lifetime / 2, floor);
}

// Seconds until the soonest of the mappings is due for renewal, at least 1; the next restart
// check when none is due sooner.
int NextRound(const std::vector<Mapping> &mappings, int floor, int checkSeconds) {
    long long soonest = -1;
    for (const Mapping &m : mappings) {
        if (m.expires <= 0) { continue; }
        long long due = RenewAt(m, floor) - NowSeconds();
        soonest = soonest < 0 ? due : std::min(soonest, due);
    }
    return soonest < 0 ? checkSeconds : static_cast<int>(std::clamp<long long>(soonest, 1, checkSeconds));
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

// A pinhole renewed in place (the IGD's update of its lease, PCP's MAP with its nonce); one the
// IGD lost is opened again under a new id.
bool RenewPinhole(const std::string &method, Igd *igd, const std::string &router6, int lease, int pcpMs, Mapping *m,
                  Granted *g, Failure *error) {
    if (router6.empty()) { return error->Fail(Cause::kUnreachable, "no IPv6 way to the router"); }
    g->external = m->external;
    if (method == "pcp") { return PcpMap6(router6, m->host, m->proto, m->internal, lease, &m->nonce, pcpMs, g, error); }
    int rc = igd->UpdatePinhole(router6, m->host, m->pinhole, lease);
    if (rc != 0 && !igd->Overran()) {
        std::string id;
        rc = igd->AddPinhole(router6, m->host, m->proto, m->internal, lease, &id);
        if (rc == 0 && !PinholeIdOk(id)) {
            // Open under an id that cannot be used: left asked for, for the next apply to settle.
            m->pinhole.clear();
            m->phase = Phase::Asking;
            return error->Fail(Cause::kBadAnswer, "the router opened it again under \"" + Shown(id.substr(0, 32)) +
                                                      "\", which is no pinhole id");
        }
        if (rc == 0) {
            PF_LOG(LOG_NOTICE, "pinhole [%s]:%d/%s was gone; opened again (id %s)", m->host.c_str(), m->internal,
                   m->proto.c_str(), id.c_str());
            m->pinhole = id;
        }
    }
    g->lifetime = lease;
    if (rc != 0) { *error = rc < 0 ? igd->LastError() : Failure(Cause::kRefused, UpnpErrorText(rc)); }
    return rc == 0;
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
    // The newest records' method is the one the last apply took; a record of another method
    // waits for the next apply to take it away, and is not renewed.
    std::string method = MethodFor(section.get(), ours);
    *next = settings.checkSeconds;
    auto again = [&](const char *after) {
        int rc = Reapply(ip, after, why);
        std::vector<Mapping> now;
        ReadOurs(ip, &now);
        *next = NextRound(now, floor, settings.checkSeconds);
        return rc;
    };
    if (IsProtocolMethod(method) &&
        std::any_of(ours.begin(), ours.end(), [](const Mapping &m) { return m.phase == Phase::Asking; })) {
        // A run was stopped or killed halfway: the road finishes what it asked, or undoes it.
        PF_LOG(LOG_NOTICE, "%s: an earlier run left mappings asked for and not confirmed; applying again", ip.c_str());
        return again("an unfinished run");
    }
    std::vector<Mapping> waiting;
    for (auto it = ours.begin(); it != ours.end();) {
        if (it->method == method) {
            ++it;
            continue;
        }
        waiting.push_back(*it);
        it = ours.erase(it);
    }
    static bool saidIdle = false;
    if (ours.empty() || !IsProtocolMethod(method)) {
        // keep runs for the life of the system: it waits for something to keep.
        if (!saidIdle) {
            PF_LOG(LOG_NOTICE, "%s: nothing of ours to keep; waiting for a change", ip.c_str());
            saidIdle = true;
        }
        return 0;
    }
    saidIdle = false;
    Failure error;
    bool restarted = false;
    // A round is one run: its exchanges together end by the run's deadline.
    const long long deadline = MonotonicMs() + settings.runSeconds * 1000LL;
    auto budget = [&](int exchangeMs) {
        return static_cast<int>(std::clamp<long long>(deadline - MonotonicMs(), 0, exchangeMs));
    };
    // Asked for what the apply asks, not for what was granted last: a router that once granted
    // less must not be asked for less for ever.
    const int asked = LeaseAsked(section.get(), settings);
    const int timed = asked > 0 ? asked : kTimedLease;
    Igd igd;
    igd.SetRunDeadline(deadline, RunOverText(settings));
    Granted now;
    const std::string appliance = ApplianceId();
    if (method == "upnp") {
        if (!igd.Open(section.get(), settings, &error)) {
            PF_ERR("%s: %s", ip.c_str(), error.text.c_str());
            return why->Fail(error.cause, ip + ": " + error.text), -1;
        }
        if (igd.Info().externalAnswered) { NoteOutside(settings, ip, Learned(igd.Info().externalIp)); }
        // One lookup tells: a router that restarted lost them all.
        auto mapping = std::find_if(ours.begin(), ours.end(), [](const Mapping &m) { return m.family != 6; });
        if (mapping != ours.end()) {
            Mapping cur;
            int rc = igd.Get(mapping->proto, mapping->external, &cur);
            restarted = rc == 714 || (rc == 0 && !OursByMark(cur, appliance, igd.Info().lanAddress, true));
        }
    } else if (method == "natpmp" || method == "pcp") {
        // PCP tells its outside address only in a mapping's answer: one of ours is renewed, which
        // tells the epoch as well; with none on IPv4, an ANNOUNCE tells the epoch alone.
        auto probe = method == "pcp" ? std::find_if(ours.begin(), ours.end(),
                                                    [](const Mapping &m) { return m.family != 6 && m.lifetime > 0; })
                                     : ours.end();
        bool ok = method == "natpmp" ? NatpmpAddress(ip, settings.natpmpMs, &now, &error)
                  : probe != ours.end()
                      ? PcpMap(ip, probe->host, probe->proto, probe->internal, probe->external, timed, &probe->nonce,
                               budget(settings.pcpMs), &now, &error) ||
                            now.refusal != 0
                      : PcpAnnounce(ip, settings.pcpMs, &now, &error);
        if (!ok) {
            PF_ERR("%s: %s", ip.c_str(), error.text.c_str());
            return why->Fail(error.cause, ip + ": " + error.text), -1;
        }
        // A refusal carries an address only where it says the router has none to map on.
        const bool says = now.refusal == 0 || now.refusal == kPcpNoResources || now.refusal == kPcpCannotProvideExternal;
        if (method == "natpmp" || (probe != ours.end() && says)) { NoteOutside(settings, ip, Learned(now.externalIp)); }
        restarted = std::any_of(ours.begin(), ours.end(),
                                [&](const Mapping &m) { return EpochWentBack(m, now.epoch, NowSeconds()); });
        if (!restarted && probe != ours.end() && now.refusal == 0) {
            if (now.external != probe->external) {
                PF_ERR("%s: renewing %d/%s, the router granted port %d instead", ip.c_str(), probe->external,
                       probe->proto.c_str(), now.external);
            } else if (now.lifetime != probe->lifetime) {
                PF_LOG(LOG_NOTICE, "%s: renewed %d/%s for %d s (was %d s)%s", ip.c_str(), probe->external,
                       probe->proto.c_str(), now.lifetime, probe->lifetime,
                       now.lifetime < floor ? ": it lapses between renewals" : "");
            }
            probe->external = now.external;
            probe->lifetime = now.lifetime > 0 ? now.lifetime : probe->lifetime;
            probe->granted = NowSeconds();
            probe->expires = probe->granted + probe->lifetime;
            probe->epoch = now.epoch;
        }
    }
    if (restarted) {
        PF_LOG(LOG_NOTICE, "%s: the router restarted (our mappings are gone); applying its rules again", ip.c_str());
        return again("the router's restart");
    }
    bool failed = false;
    const std::string router6 = Router6Of(section.get());
    const int lease6 = PinholeLeaseFor(method, asked);
    for (Mapping &m : ours) {
        if (m.expires <= 0 || NowSeconds() < RenewAt(m, floor)) { continue; }
        Granted g;
        bool ok = false;
        const int left = budget(method == "natpmp" ? settings.natpmpMs : settings.pcpMs);
        if (method != "upnp" && left <= 0) {
            error = Failure(Cause::kTimedOut, RunOverText(settings));
        } else if (m.family == 6) {
            ok = RenewPinhole(method, &igd, m.router6.empty() ? router6 : m.router6, lease6, left, &m, &g, &error);
        } else if (method == "natpmp") {
            ok = NatpmpMap(ip, m.proto, m.internal, m.external, timed, left, &g, &error);
        } else if (method == "pcp") {
            ok = PcpMap(ip, m.host, m.proto, m.internal, m.external, timed, &m.nonce, left, &g, &error);
            if (ok) { NoteOutside(settings, ip, Learned(g.externalIp)); }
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
    ours.insert(ours.end(), waiting.begin(), waiting.end());
    if (!SaveState(ip, ours)) {
        return why->Fail(Cause::kIo, "cannot write the record of our mappings in /var/lib/portforward"), -1;
    }
    // The next round comes at the first renewal or the next restart check, whichever is first.
    *next = NextRound(ours, floor, settings.checkSeconds);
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
