// Detection: which ways in a router answers, what it says of itself, and the models of the
// database that may fit it.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "portmap/portmap.h"
#include "road/router_choice.h"

namespace tovu::road {

using namespace tovu::portmap;

namespace {

constexpr std::size_t kMaxPage = 256 * 1024;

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

}  // namespace tovu::road

using namespace tovu;
using namespace tovu::road;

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
