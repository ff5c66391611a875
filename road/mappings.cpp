// The mappings of a router reached by a port-mapping protocol: listed, and ours removed.
#include <time.h>

#include <algorithm>
#include <cstring>

#include <tovu/portforward.h>

#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "portmap/ipv6.h"
#include "portmap/portmap.h"
#include "road/protocol_way.h"
#include "road/public_call.h"
#include "road/records.h"
#include "road/router_choice.h"

namespace tovu::road {

using namespace tovu::portmap;

bool ReadOurs(const std::string &ip, std::vector<Mapping> *mine, std::string *why) {
    std::vector<Mapping> all;
    mine->clear();
    if (!LoadState(&all, why)) { return false; }
    for (const Mapping &m : all) {
        if (m.router == ip) { mine->push_back(m); }
    }
    return true;
}

std::vector<Mapping> OursOf(const std::string &ip) {
    std::vector<Mapping> mine;
    ReadOurs(ip, &mine);
    return mine;
}

namespace {

MappingEntry EntryOf(const Mapping &m, bool ours) {
    MappingEntry e;
    e.proto = m.proto;
    e.external = m.external;
    e.host = m.host;
    e.internal = m.internal;
    long long left = m.expires > 0 ? std::max<long long>(0, m.expires - NowSeconds()) : 0;
    e.leaseSeconds = m.method == "upnp" ? m.lifetime : static_cast<int>(left);
    e.ours = ours;
    e.rule = m.rule;
    e.description = m.description;
    e.family = m.family;
    if (m.family == 6) { e.leaseSeconds = static_cast<int>(left); }
    return e;
}

}  // namespace

}  // namespace tovu::road

using namespace tovu;
using namespace tovu::road;

extern "C" TOVUPF_API int TOVUPFMappingsGet(const char *szRouter, TOVUPFMappingList **ppList) noexcept {
    return PublicCall([&](Failure *why) -> int {
        if (ppList == nullptr) {
            PF_ERR("Bad parameters");
            return why->Fail(Cause::kInvalid, "no place for the list"), -1;
        }
        std::string ip;
        if (!RouterAddress(szRouter, &ip, why)) { return -1; }
        HashChain section = RouterSection(ip);
        std::vector<Mapping> ours;
        std::string unreadable;
        if (!ReadOurs(ip, &ours, &unreadable)) { return why->Fail(Cause::kIo, unreadable), -1; }
        std::string method = MethodFor(section.get(), ours);
        if (method == "auto") { method = "upnp"; }
        std::vector<MappingEntry> rows;
        if (method == "upnp") {
            const Settings settings = LoadSettings();
            Igd igd;
            igd.SetRunDeadline(MonotonicMs() + settings.runSeconds * 1000LL, RunOverText(settings));
            Failure error;
            std::vector<Mapping> listed;
            if (!igd.Open(section.get(), settings, &error) || !igd.List(&listed, &error)) {
                PF_ERR("%s: %s", ip.c_str(), error.text.c_str());
                return why->Fail(error.cause, ip + ": " + error.text), -1;
            }
            const std::string appliance = ApplianceId();
            for (Mapping &m : listed) {
                const Mapping *record = nullptr;
                for (const Mapping &s : ours) {
                    if (s.method == "upnp" && s.proto == m.proto && s.external == m.external && s.host == m.host) {
                        record = &s;
                    }
                }
                bool mine = OursByMark(m, appliance, igd.Info().lanAddress, record != nullptr);
                // A lost record still names the rule: the mark carries it.
                if (mine) { m.rule = record != nullptr ? record->rule : RuleOfMark(m.description); }
                rows.push_back(EntryOf(m, mine));
            }
            // The firewall lists no pinholes: each of ours is asked about by an update that keeps
            // its remaining lease, which fails for one the router no longer holds.
            const std::string section6 = Router6Of(section.get());
            for (const Mapping &m : ours) {
                if (m.family != 6 || m.method != "upnp") { continue; }
                int left = static_cast<int>(std::clamp<long long>(m.expires - NowSeconds(), 1, kPinholeMaxLease));
                const std::string &router6 = m.router6.empty() ? section6 : m.router6;
                MappingEntry e = EntryOf(m, true);
                if (m.pinhole.empty()) {
                    // Asked for by a run that never heard the answer: no id to ask about.
                    e.leaseSeconds = 0;
                    e.description = "asked for, the answer never came: the next apply opens or closes it";
                    rows.push_back(e);
                    continue;
                }
                int rc = router6.empty() ? -1 : igd.UpdatePinhole(router6, m.host, m.pinhole, left);
                if (rc != 0) {
                    e.leaseSeconds = 0;
                    e.description = "not held by the router any more (" + UpnpErrorText(rc) + ")";
                }
                rows.push_back(e);
            }
        } else if (method == "natpmp" || method == "pcp") {
            for (const Mapping &m : ours) { rows.push_back(EntryOf(m, true)); }
        } else {
            PF_ERR("%s is reached by its web pages (method %s), which list no mappings", ip.c_str(), method.c_str());
            return why->Fail(Cause::kUnsupported, ip + " is reached by its web pages (method " + method +
                                                      "), which list no mappings"), -1;
        }
        *ppList = NewMappingList(ip, method, std::move(rows));
        return 0;
    });
}

extern "C" TOVUPF_API int TOVUPFMappingsRemove(const char *szRouter) noexcept {
    return PublicCall([&](Failure *why) -> int {
        std::string ip;
        if (!RouterAddress(szRouter, &ip, why)) { return -1; }
        // The settings and our records are read under the lock: an apply that holds it may be
        // changing both.
        LockHold lock;
        if (!lock.held) {
            PF_ERR("%s: the apply lock is busy", ip.c_str());
            return why->Fail(Cause::kBusy, "another apply, database update or settings change is running"), -1;
        }
        HashChain section = RouterSection(ip);
        std::vector<Mapping> ours;
        std::string unreadable;
        if (!ReadOurs(ip, &ours, &unreadable)) { return why->Fail(Cause::kIo, unreadable), -1; }
        // Removing is applying no rules, by each method that made mappings of ours: only ours go,
        // by the same care.
        std::vector<std::string> methods;
        for (const Mapping &m : ours) {
            if (std::find(methods.begin(), methods.end(), m.method) == methods.end()) { methods.push_back(m.method); }
        }
        if (methods.empty()) { methods.push_back(MethodOf(section.get())); }
        int removed = 0;
        for (const std::string &method : methods) {
            if (!IsProtocolMethod(method)) {
                PF_ERR("%s is reached by its web pages (method %s)", ip.c_str(), method.c_str());
                return why->Fail(Cause::kUnsupported, ip + " is reached by its web pages (method " + method + ")"), -1;
            }
            TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
            ApplyResult report;
            int rc = ApplyByProtocol(method, section.get(), nullptr, options, &report);
            // A router without a public address takes our mappings away all the same.
            if (rc != TOVUPF_APPLY_OK && rc != TOVUPF_APPLY_NO_PUBLIC_ADDRESS) {
                PF_ERR("%s: removing our mappings: %s", ip.c_str(), report.error.text.c_str());
                *why = report.error;
                return -1;
            }
            removed += report.clearedCount;
        }
        std::vector<Mapping> left;
        if (!ReadOurs(ip, &left, &unreadable)) { return why->Fail(Cause::kIo, unreadable), -1; }
        if (!left.empty()) {
            PF_ERR("%s: %zu mappings of ours could not be removed", ip.c_str(), left.size());
            return why->Fail(Cause::kRefused, std::to_string(left.size()) + " mappings of ours could not be removed"),
                   -1;
        }
        // The count is what the router said it removed; an IGD is asked once more that none of
        // ours is left on its list.
        if (std::find(methods.begin(), methods.end(), "upnp") != methods.end() ||
            std::find(methods.begin(), methods.end(), "auto") != methods.end()) {
            const Settings settings = LoadSettings();
            Igd igd;
            igd.SetRunDeadline(MonotonicMs() + settings.runSeconds * 1000LL, RunOverText(settings));
            Failure error;
            std::vector<Mapping> listed;
            if (igd.Open(section.get(), settings, &error) && !igd.List(&listed, &error)) {
                PF_ERR("%s: cannot tell whether our mappings are gone: %s", ip.c_str(), error.text.c_str());
                return why->Fail(error.cause, "cannot tell whether our mappings are gone: " + error.text), -1;
            }
            const std::string appliance = ApplianceId();
            long still = std::count_if(listed.begin(), listed.end(), [&](const Mapping &m) {
                return OursByMark(m, appliance, igd.Info().lanAddress, false);
            });
            if (still > 0) {
                PF_ERR("%s: the router still lists %ld mappings of ours after their removal", ip.c_str(), still);
                return why->Fail(Cause::kRefused, "the router still lists " + std::to_string(still) +
                                                      " mappings of ours after their removal"), -1;
            }
        }
        return removed;
    });
}
