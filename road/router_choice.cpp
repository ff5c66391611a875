// Choosing the router a call is about and its way in: the one named, the only one set up, or
// the default gateway; by its web pages or by a port-mapping protocol.
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/netsdk.h>
#include <tovu/portforward.h>

#include "lib/internal/guard.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/internal/text.h"
#include "portmap/ipv6.h"
#include "road/road.h"
#include "road/router_choice.h"

namespace tovu::road {

// The sections that hold keys, read without deciphering any password: what the choice of a
// router may go by when another router's password no longer deciphers.
std::vector<std::string> RouterNames() {
    std::vector<std::string> names;
    tovu::ListHolder list(tovu::NewList(1024));
    if (!list || TLIBCFileEnumSection(tovu::paths::kRouterConf, list.addr()) < 0) { return names; }
    for (int i = 0; i < list->nItem; ++i) {
        const char *name = TLIBCSzListGet(list.get(), i);
        tovu::HashHolder table(TLIBCSzHashAlloc(512));
        if (name != nullptr && table && TLIBCFileGetSection(tovu::paths::kRouterConf, name, table.addr()) > 0) {
            names.emplace_back(name);
        }
    }
    return names;
}

// The one choice of a router: the one named, else the only one set up, else the default gateway.
int ChooseRouter(const char *named, std::string *chosen) {
    if (named != nullptr && named[0] != '\0') {
        *chosen = named;
        return TOVUPF_ROUTER_NAMED;
    }
    std::vector<std::string> names = RouterNames();
    if (names.size() == 1) {
        *chosen = names.front();
        return TOVUPF_ROUTER_ONLY;
    }
    char gateway[64] = {};
    if (TOVUNetDefaultGatewayGet(gateway, sizeof gateway) != 0 || gateway[0] == '\0') {
        return names.empty() ? TOVUPF_ROUTER_NONE : TOVUPF_ROUTER_AMBIGUOUS;
    }
    gateway[sizeof gateway - 1] = '\0';
    *chosen = gateway;
    return TOVUPF_ROUTER_GATEWAY;
}

bool Road::ChooseGateway() {
    std::string wanted;
    switch (ChooseRouter(options_.szRouter, &wanted)) {
    case TOVUPF_ROUTER_NONE:
        Fail(Cause::kNotFound, "no router settings in %s and no default gateway", tovu::paths::kRouterConf);
        return false;
    case TOVUPF_ROUTER_AMBIGUOUS:
        Fail(Cause::kNotFound, "%s holds several routers and there is no default gateway", tovu::paths::kRouterConf);
        return false;
    default: break;
    }
    // Only the chosen router's section is read, so that another router's password that no
    // longer deciphers costs that router alone.
    HashNode *read = nullptr;
    if (TOVUPFConfGet(&read, tovu::paths::kRouterConf, 0, 0, wanted.c_str()) < 0) { read = nullptr; }
    gateways_.reset(read);
    for (const HashNode *g = gateways_.get(); g != nullptr; g = g->pNext) {
        if (wanted == g->szName) {
            gateway_ = g;
            break;
        }
    }
    report_->router = wanted;
    if (gateway_ == nullptr) {
        Fail(Cause::kNotFound,
             "no usable settings for router %s in %s (absent, or its stored password does not decipher on this "
             "machine: set it again)", wanted.c_str(), tovu::paths::kRouterConf);
        return false;
    }
    return true;
}

std::string MethodOf(const HashNode *router) {
    const char *m = Value(router, "method");
    if (m != nullptr && m[0] != '\0') {
        for (const char *known : {"web", "upnp", "natpmp", "pcp", "auto"}) {
            if (EqualsNoCase(m, known)) { return known; }
        }
        return m;  // the caller refuses it by name
    }
    const char *brand = Value(router, "brand");
    const char *model = Value(router, "model");
    return brand != nullptr && brand[0] != '\0' && model != nullptr && model[0] != '\0' ? "web" : "auto";
}

bool IsProtocolMethod(const std::string &method) {
    return method == "upnp" || method == "natpmp" || method == "pcp" || method == "auto";
}

// The router asked for, or the default gateway; false (with why, when given) when neither is known.
bool RouterAddress(const char *szRouter, std::string *out, Failure *why) {
    if (szRouter != nullptr && szRouter[0] != '\0') {
        *out = szRouter;
        return true;
    }
    char gw[32] = {};
    if (TOVUNetDefaultGatewayGet(gw, sizeof gw) != 0 || gw[0] == '\0') {
        PF_ERR("no router named and no default gateway");
        if (why != nullptr) { *why = Failure(Cause::kNotFound, "no router named and no default gateway"); }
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

// The method our records of ip were made by, else what its section says.
std::string MethodFor(const HashNode *section, const std::vector<portmap::Mapping> &ours) {
    if (!ours.empty()) { return ours.back().method; }
    return MethodOf(section);
}

std::string Router6Of(const HashNode *section) {
    if (const char *configured = Value(section, "router_ip6"); configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    char gateway[64] = {};
    if (section == nullptr || TOVUNetDefaultGatewayGet(gateway, sizeof gateway) != 0) { return {}; }
    gateway[sizeof gateway - 1] = '\0';
    return std::string(gateway) == section->szName ? portmap::RouterAddress6("") : std::string();
}

}  // namespace tovu::road

extern "C" TOVUPF_API int TOVUPFRouterChoose(const char *szRouter, char *szChosen, int nSize) noexcept {
    if (szChosen == nullptr || nSize <= 0) { return TOVUPF_ROUTER_BAD_PARAMETER; }
    return tovu::Guard<int>(TOVUPF_ROUTER_BAD_PARAMETER, "out of memory", [&] {
        std::string chosen;
        int how = tovu::road::ChooseRouter(szRouter, &chosen);
        if (how < 0) { return how; }
        if (chosen.size() >= static_cast<std::size_t>(nSize)) { return TOVUPF_ROUTER_BAD_PARAMETER; }
        tovu::CopyFixed(szChosen, static_cast<std::size_t>(nSize), chosen);
        return how;
    });
}
