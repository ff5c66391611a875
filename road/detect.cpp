// Detection: which ways in a router answers, what it says of itself, and the models of the
// database that may fit it.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "portmap/address.h"
#include "portmap/portmap.h"
#include "road/public_call.h"
#include "road/records.h"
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
    return PublicCall([&](Failure *why) -> int {
        if (ppReport == nullptr) {
            PF_ERR("Bad parameters");
            return why->Fail(Cause::kInvalid, "no place for the report"), -1;
        }
        DetectResult r;
        if (!RouterAddress(szRouter, &r.router, why)) { return -1; }
        const std::string &ip = r.router;
        Settings settings = LoadSettings();
        HashChain section = RouterSection(ip);
        std::string said;
        Failure error;
        auto note = [&](const std::string &text) { r.notes += (r.notes.empty() ? "" : "; ") + text; };
        // Said once, by the first way that learns an address that is not public.
        bool judged = false;
        auto outside = [&](const char *way, const Outside &o) {
            if (r.outsideKind == TOVUPF_OUTSIDE_UNKNOWN) {
                r.outsideKind = KindCode(o.kind);
                r.outsideAddress = o.address;
                r.outsideMeaning = KindMeaning(o.kind, o.address);
            }
            if (judged || o.kind == AddressKind::kPublic) { return; }
            judged = true;
            note(std::string(way) + ": " + KindMeaning(o.kind, o.address));
        };
        Igd igd;
        if (igd.Open(section.get(), settings, &error)) {
            r.upnp = true;
            r.upnpUrl = igd.Info().descUrl;
            r.upnpName = igd.Info().friendlyName;
            r.upnpManufacturer = igd.Info().manufacturer;
            r.upnpModel = igd.Info().model;
            r.upnpExternalIp = igd.Info().externalIp;
            said += igd.Info().friendlyName + " " + igd.Info().manufacturer + " " + igd.Info().model + " ";
            if (igd.Info().externalAnswered) { outside("UPnP IGD", Learned(igd.Info().externalIp)); }
        } else {
            note(error.text);
        }
        Granted g;
        if (NatpmpAddress(ip, settings.natpmpMs, &g, &error)) {
            r.natpmp = true;
            r.natpmpExternalIp = g.externalIp;
            outside("NAT-PMP", Learned(g.externalIp));
        } else if (g.refusal == kNatpmpNetworkFailure) {
            // It answers, and has no address of its own to map on.
            r.natpmp = true;
            outside("NAT-PMP", Learned(""));
        } else {
            note(error.text);
        }
        if (PcpAnnounce(ip, settings.pcpMs, &g, &error)) {
            r.pcp = true;
        } else {
            note(error.text);
        }
        const char *type = Value(section.get(), "conn_type");
        const char *port = Value(section.get(), "conn_port");
        if (type == nullptr || EqualsNoCase(type, "http")) {
            Http page;
            std::string url = "http://" + ip + ":" + (port != nullptr && port[0] != '\0' ? port : "80") + "/";
            if (HttpGet(url, settings.webMs, kMaxPage, &page, &error)) {
                r.web = true;
                std::string title;
                if (Title(page.body, &title)) {
                    r.webTitle = title;
                    said += title;
                }
            } else {
                note("web: " + error.text);
            }
        } else {
            note("web: only http pages are read here");
        }
        r.models = FittingModels(said);
        *ppReport = NewDetectReport(std::move(r));
        return 0;
    });
}
