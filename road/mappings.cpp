// The mappings of a router reached by a port-mapping protocol: listed, and ours removed.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "portmap/portmap.h"
#include "road/protocol_way.h"
#include "road/router_choice.h"

namespace tovu::road {

using namespace tovu::portmap;

bool ReadOurs(const std::string &ip, std::vector<Mapping> *mine) {
    std::vector<Mapping> all;
    mine->clear();
    if (!LoadState(&all)) { return false; }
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

void Fill(TOVUPFMapping *out, const Mapping &m, bool ours) {
    CopyFixed(out->szProto, sizeof out->szProto, m.proto);
    out->nExternalPort = m.external;
    CopyFixed(out->szHost, sizeof out->szHost, m.host);
    out->nInternalPort = m.internal;
    long long left = m.expires > 0 ? std::max<long long>(0, m.expires - NowSeconds()) : 0;
    out->nLeaseSeconds = m.method == "upnp" ? m.lifetime : static_cast<int>(left);
    out->blOurs = ours ? 1 : 0;
    CopyFixed(out->szRule, sizeof out->szRule, m.rule);
    CopyFixed(out->szDescription, sizeof out->szDescription, m.description);
}

}  // namespace

}  // namespace tovu::road

using namespace tovu;
using namespace tovu::road;

extern "C" TOVUPF_API int TOVUPFMappingsGet(const char *szRouter, TOVUPFMappingList **ppList) noexcept {
    if (ppList == nullptr) {
        PF_ERR("Bad parameters");
        return -1;
    }
    return Guard(-1, "out of memory", [&]() -> int {
        std::string ip;
        if (!RouterAddress(szRouter, &ip)) { return -1; }
        HashChain section = RouterSection(ip);
        std::vector<Mapping> ours;
        if (!ReadOurs(ip, &ours)) { return -1; }
        std::string method = MethodFor(section.get(), ours);
        if (method == "auto") { method = "upnp"; }
        std::vector<std::pair<Mapping, bool>> rows;
        if (method == "upnp") {
            Igd igd;
            std::string error;
            std::vector<Mapping> listed;
            if (!igd.Open(section.get(), LoadSettings(), &error) || !igd.List(&listed, &error)) {
                PF_ERR("%s: %s", ip.c_str(), error.c_str());
                return -1;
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
                rows.push_back({m, mine});
            }
        } else if (method == "natpmp" || method == "pcp") {
            for (const Mapping &m : ours) { rows.push_back({m, true}); }
        } else {
            PF_ERR("%s is reached by its web pages (method %s), which list no mappings", ip.c_str(), method.c_str());
            return -1;
        }
        auto *list = static_cast<TOVUPFMappingList *>(std::calloc(1, sizeof(TOVUPFMappingList)));
        if (list == nullptr) {
            PF_ERR("out of memory");
            return -1;
        }
        CopyFixed(list->szRouter, sizeof list->szRouter, ip);
        CopyFixed(list->szMethod, sizeof list->szMethod, method);
        if (!rows.empty()) {
            list->pMappings = static_cast<TOVUPFMapping *>(std::calloc(rows.size(), sizeof(TOVUPFMapping)));
            if (list->pMappings == nullptr) {
                std::free(list);
                PF_ERR("out of memory");
                return -1;
            }
        }
        for (std::size_t i = 0; i < rows.size(); ++i) { Fill(&list->pMappings[i], rows[i].first, rows[i].second); }
        list->nMappings = static_cast<int>(rows.size());
        *ppList = list;
        return 0;
    });
}

extern "C" TOVUPF_API void TOVUPFMappingListFree(TOVUPFMappingList *pList) noexcept {
    if (pList == nullptr) { return; }
    std::free(pList->pMappings);
    std::free(pList);
}

extern "C" TOVUPF_API int TOVUPFMappingsRemove(const char *szRouter) noexcept {
    return Guard(-1, "out of memory", [&]() -> int {
        std::string ip;
        if (!RouterAddress(szRouter, &ip)) { return -1; }
        // Removing is applying no rules: only ours go, by the same care.
        HashChain section = RouterSection(ip);
        std::vector<Mapping> ours;
        if (!ReadOurs(ip, &ours)) { return -1; }
        std::string method = MethodFor(section.get(), ours);
        if (!IsProtocolMethod(method)) {
            PF_ERR("%s is reached by its web pages (method %s)", ip.c_str(), method.c_str());
            return -1;
        }
        LockHold lock;
        if (!lock.held) {
            PF_ERR("%s: the apply lock is busy", ip.c_str());
            return -1;
        }
        TOVUPFApplyOptions options{};
        TOVUPFApplyReport report{};
        int rc = ApplyByProtocol(method, section.get(), nullptr, options, &report);
        std::free(report.pRules);
        if (rc != TOVUPF_APPLY_OK) {
            PF_ERR("%s: removing our mappings: %s", ip.c_str(), report.szError);
            return -1;
        }
        std::vector<Mapping> left;
        if (!ReadOurs(ip, &left)) { return -1; }
        if (!left.empty()) {
            PF_ERR("%s: %zu mappings of ours could not be removed", ip.c_str(), left.size());
            return -1;
        }
        // The count is what the router said it removed; an IGD is asked once more that none
        // of ours is left on its list.
        if (std::string(report.szMethod) == "upnp") {
            Igd igd;
            std::string error;
            std::vector<Mapping> listed;
            if (!igd.Open(section.get(), LoadSettings(), &error) || !igd.List(&listed, &error)) {
                PF_ERR("%s: cannot tell whether our mappings are gone: %s", ip.c_str(), error.c_str());
                return -1;
            }
            const std::string appliance = ApplianceId();
            long still = std::count_if(listed.begin(), listed.end(), [&](const Mapping &m) {
                return OursByMark(m, appliance, igd.Info().lanAddress, false);
            });
            if (still > 0) {
                PF_ERR("%s: the router still lists %ld mappings of ours after their removal", ip.c_str(), still);
                return -1;
            }
        }
        int removed = 0;
        std::sscanf(report.szCleared, "%d", &removed);
        return removed;
    });
}
