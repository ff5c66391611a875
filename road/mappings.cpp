// The C interface of the port-mapping protocols: list, remove, keep and detect.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <tovu/core.h>
#include <tovu/netsdk.h>
#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "portmap/portmap.h"

namespace tovu::portmap {

namespace {

constexpr int kIdleRoundSeconds = 60;
constexpr std::size_t kMaxPage = 256 * 1024;

struct LockHold {
    bool held = TOVUPFLockAcquire(-1) == 0;  // the administrator's bound
    ~LockHold() {
        if (held) { TOVUPFLockRelease(); }
    }
};

long long Now() { return static_cast<long long>(time(nullptr)); }

// The router asked for, or the default gateway; false when neither is known.
bool RouterAddress(const char *szRouter, std::string *out) {
    if (szRouter != nullptr && szRouter[0] != '\0') {
        *out = szRouter;
        return true;
    }
    char gw[32] = {};
    if (TOVUNetDefaultGatewayGet(gw, sizeof gw) != 0 || gw[0] == '\0') {
        PF_ERR("no router named and no default gateway");
        return false;
    }
    *out = gw;
    return true;
}

// The router's section of router.conf, or an empty section of that name when it has none.
HashChain RouterSection(const std::string &ip) {
    HashChain all(TOVUPFGwRouterConfGet());
    for (HashNode *n = all.get(); n != nullptr; n = n->pNext) {
        if (ip == n->szName) {
            HashChain one(TOVUPFHashNodeNew(n, nullptr));
            return one;
        }
    }
    HashChain empty(TOVUPFHashNodeNew(nullptr, ip.c_str()));
    return empty;
}

std::vector<Mapping> OursOf(const std::string &ip) {
    std::vector<Mapping> all, mine;
    LoadState(&all);
    for (const Mapping &m : all) {
        if (m.router == ip) { mine.push_back(m); }
    }
    return mine;
}

void Fill(TOVUPFMapping *out, const Mapping &m, bool ours) {
    CopyFixed(out->szProto, sizeof out->szProto, m.proto);
    out->nExternalPort = m.external;
    CopyFixed(out->szHost, sizeof out->szHost, m.host);
    out->nInternalPort = m.internal;
    long long left = m.expires > 0 ? std::max<long long>(0, m.expires - Now()) : 0;
    out->nLeaseSeconds = m.method == "upnp" ? m.lifetime : static_cast<int>(left);
    out->blOurs = ours ? 1 : 0;
    CopyFixed(out->szRule, sizeof out->szRule, m.rule);
    CopyFixed(out->szDescription, sizeof out->szDescription, m.description);
}

// The method our records of ip were made by, else what its section says.
std::string MethodFor(const HashNode *section, const std::vector<Mapping> &ours) {
    if (!ours.empty()) { return ours.front().method; }
    return MethodOf(section);
}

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
                                [&](const Mapping &m) { return EpochWentBack(m, now.epoch, Now()); });
    }
    if (restarted) {
        PF_LOG(LOG_NOTICE, "%s: the router restarted (our mappings are gone); applying its rules again", ip.c_str());
        int rc = Reapply(ip);
        *next = 1;
        for (const Mapping &m : OursOf(ip)) {
            if (m.expires > 0) { *next = std::max(1, static_cast<int>(m.expires - Now()) / 2); }
        }
        return rc;
    }
    bool failed = false;
    long long t = Now();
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
        m.expires = Now() + m.lifetime;
        m.epoch = g.epoch;
        PF_LOG(LOG_INFO, "%s: renewed %d/%s for %d s", ip.c_str(), m.external, m.proto.c_str(), m.lifetime);
    }
    if (!SaveState(ip, ours)) { return -1; }
    long long soonest = -1;
    for (const Mapping &m : ours) {
        if (m.expires <= 0) { continue; }
        long long due = m.expires - m.lifetime / 2 - Now();
        soonest = soonest < 0 ? due : std::min(soonest, due);
    }
    if (soonest >= 0) { *next = static_cast<int>(std::clamp<long long>(soonest, 1, 3600)); }
    return failed ? -1 : 0;
}

bool Title(const std::string &html, std::string *title) {
    std::string lower = html;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t open = lower.find("<title");
    if (open == std::string::npos || (open = lower.find('>', open)) == std::string::npos) { return false; }
    std::size_t close = lower.find("</title", ++open);
    if (close == std::string::npos) { return false; }
    std::string t = html.substr(open, std::min<std::size_t>(close - open, 255));
    for (char &c : t) {
        if (static_cast<unsigned char>(c) < 0x20) { c = ' '; }
    }
    *title = t;
    return true;
}

// Catalogue entries whose model name appears in what the router says of itself; failing that,
// every model of a brand it names.
std::string FittingModels(const std::string &said) {
    ListHolder list;
    if (RouterDBList(list.addr()) <= 0) { return {}; }
    auto lower = [](std::string t) {
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
        return t;
    };
    const std::string text = lower(said);
    std::string byModel, byBrand;
    auto add = [](std::string *to, const std::string &name) {
        if (to->find(name) == std::string::npos) { *to += (to->empty() ? "" : ", ") + name; }
    };
    for (int i = 0;; ++i) {
        const char *entry = TLIBCSzListGet(list.get(), i);
        if (entry == nullptr) { break; }
        std::string e = entry;
        std::size_t colon = e.find(": ");
        if (colon == std::string::npos) { continue; }
        std::string brand = e.substr(0, colon), model = e.substr(colon + 2);
        model = model.substr(0, model.find('('));
        const std::string name = brand + "/" + model;
        if (model.size() > 2 && text.find(lower(model)) != std::string::npos) { add(&byModel, name); }
        if (!brand.empty() && text.find(lower(brand)) != std::string::npos) { add(&byBrand, name); }
    }
    return byModel.empty() ? byBrand : byModel;
}

}  // namespace

}  // namespace tovu::portmap

using namespace tovu;
using namespace tovu::portmap;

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
        int rc = ApplyRouter(method, section.get(), nullptr, options, &report);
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

extern "C" TOVUPF_API int TOVUPFMappingsRenew(const char *szRouter, int *pnNextSeconds) noexcept {
    return Guard(-1, "out of memory", [&]() -> int {
        std::string ip;
        int next = kIdleRoundSeconds;
        int rc = RouterAddress(szRouter, &ip) ? Renew(ip, &next) : -1;
        if (pnNextSeconds != nullptr) { *pnNextSeconds = next; }
        return rc;
    });
}

extern "C" TOVUPF_API int TOVUPFRouterDetect(const char *szRouter, TOVUPFDetectReport **ppReport) noexcept {
    if (ppReport == nullptr) {
        PF_ERR("Bad parameters");
        return -1;
    }
    return Guard(-1, "out of memory", [&]() -> int {
        std::string ip;
        if (!RouterAddress(szRouter, &ip)) { return -1; }
        auto *r = static_cast<TOVUPFDetectReport *>(std::calloc(1, sizeof(TOVUPFDetectReport)));
        if (r == nullptr) {
            PF_ERR("out of memory");
            return -1;
        }
        CopyFixed(r->szRouter, sizeof r->szRouter, ip);
        Settings settings = LoadSettings();
        HashChain section = RouterSection(ip);
        std::string notes, said, error;
        auto note = [&](const std::string &text) { notes += (notes.empty() ? "" : "; ") + text; };
        Igd igd;
        if (igd.Open(section.get(), settings, &error)) {
            r->blUpnp = 1;
            CopyFixed(r->szUpnpUrl, sizeof r->szUpnpUrl, igd.Info().descUrl);
            CopyFixed(r->szUpnpName, sizeof r->szUpnpName, igd.Info().friendlyName);
            CopyFixed(r->szUpnpManufacturer, sizeof r->szUpnpManufacturer, igd.Info().manufacturer);
            CopyFixed(r->szUpnpModel, sizeof r->szUpnpModel, igd.Info().model);
            CopyFixed(r->szUpnpExternalIp, sizeof r->szUpnpExternalIp, igd.Info().externalIp);
            said += igd.Info().friendlyName + " " + igd.Info().manufacturer + " " + igd.Info().model + " ";
        } else {
            note(error);
        }
        Granted g;
        if (NatpmpAddress(ip, settings.natpmpMs, &g, &error)) {
            r->blNatpmp = 1;
            CopyFixed(r->szNatpmpExternalIp, sizeof r->szNatpmpExternalIp, g.externalIp);
        } else {
            note(error);
        }
        if (PcpAnnounce(ip, settings.pcpMs, &g, &error)) {
            r->blPcp = 1;
        } else {
            note(error);
        }
        const char *type = section && section->pHash ? TLIBCSzHashGetValue(section->pHash, "conn_type") : nullptr;
        const char *port = section && section->pHash ? TLIBCSzHashGetValue(section->pHash, "conn_port") : nullptr;
        if (type == nullptr || EqualsNoCase(type, "http")) {
            Http page;
            std::string url = "http://" + ip + ":" + (port != nullptr && port[0] != '\0' ? port : "80") + "/";
            if (HttpGet(url, settings.webMs, kMaxPage, &page, &error)) {
                r->blWeb = 1;
                std::string title;
                if (Title(page.body, &title)) {
                    CopyFixed(r->szWebTitle, sizeof r->szWebTitle, title);
                    said += title;
                }
            } else {
                note("web: " + error);
            }
        } else {
            note("web: only http pages are read here");
        }
        CopyFixed(r->szModels, sizeof r->szModels, FittingModels(said));
        CopyFixed(r->szNotes, sizeof r->szNotes, notes);
        *ppReport = r;
        return 0;
    });
}

extern "C" TOVUPF_API void TOVUPFDetectReportFree(TOVUPFDetectReport *pReport) noexcept { std::free(pReport); }
