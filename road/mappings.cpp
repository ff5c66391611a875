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

std::vector<Mapping> OursOf(const std::string &ip) {
    std::vector<Mapping> all, mine;
    LoadState(&all);
    for (const Mapping &m : all) {
        if (m.router == ip) { mine.push_back(m); }
    }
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
        std::vector<Mapping> ours = OursOf(ip);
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
            std::string self = igd.Info().lanAddress;
            for (Mapping &m : listed) {
                bool ours1 = m.description.compare(0, std::strlen(kMarker), kMarker) == 0 &&
                             (m.host == self || std::any_of(ours.begin(), ours.end(), [&](const Mapping &s) {
                                  return s.proto == m.proto && s.external == m.external && s.host == m.host;
                              }));
                for (const Mapping &s : ours) {
                    if (ours1 && s.proto == m.proto && s.external == m.external) { m.rule = s.rule; }
                }
                rows.push_back({m, ours1});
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
        std::vector<Mapping> ours = OursOf(ip);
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
        std::vector<Mapping> left = OursOf(ip);
        if (!left.empty()) {
            PF_ERR("%s: %zu mappings of ours could not be removed", ip.c_str(), left.size());
            return -1;
        }
        int removed = 0;
        std::sscanf(report.szCleared, "%d", &removed);
        return removed;
    });
}
