/*
 * Settles on one router address for a command and checks that the settings file has a section for
 * it. The section names are gathered afresh on each call, so nothing is kept between calls. A
 * candidate is then picked from them, the argument or the default gateway, and compared with the
 * same names. The caller's string is written only on success; otherwise the reason goes into the
 * problem text.
 */
#include "router_choice.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <tovu/core.h>
#include <tovu/netsdk.h>

namespace pfapply {

namespace {

constexpr const char *kRouterFile = "/etc/portforward/router.conf";

// The sections that hold keys, as the library reads them; false when the file cannot be read.
bool SectionNames(std::vector<std::string> *names) {
    // No file means no routers rather than an error, so the choice goes on to the gateway and ends
    // in a message on how to add one.
    if (access(kRouterFile, F_OK) != 0 && errno == ENOENT) { return true; }
    SzList *list = TLIBCSzListAlloc(1024);
    if (list == nullptr) { return false; }
    TLIBCSzListRemoveAll(list);
    // The list goes in by address and may come back as another one, so the loop and the final free
    // both use the variable as it stands after this call.
    bool ok = TLIBCFileEnumSection(kRouterFile, &list) >= 0;
    for (int i = 0; ok && i < list->nItem; ++i) {
        const char *name = TLIBCSzListGet(list, i);
        PSZHASH table = TLIBCSzHashAlloc(512);
        if (table == nullptr) {
            ok = false;
            break;
        }
        // A section without keys gives 0 and is left out: with an empty [a] and a filled [b], b
        // counts as the only router.
        if (TLIBCFileGetSection(kRouterFile, name, &table) > 0) { names->emplace_back(name); }
        TLIBCSzHashFree(table);
    }
    TLIBCSzListFree(list);
    return ok;
}

}  // namespace

bool ChooseRouter(const std::string &given, std::string *router, std::string *problem) {
    std::vector<std::string> names;
    if (!SectionNames(&names)) {
        *problem = std::string("cannot read ") + kRouterFile;
        return false;
    }
    std::string known;
    for (const auto &n : names) { known += (known.empty() ? "" : ", ") + n; }
    std::string wanted = given;
    if (wanted.empty() && names.size() == 1) { wanted = names.front(); }
    if (wanted.empty()) {
        char gateway[32] = {};
        if (TOVUNetDefaultGatewayGet(gateway, sizeof gateway) != 0 || gateway[0] == '\0') {
            *problem = names.empty() ? std::string("no routers in ") + kRouterFile +
                                           " and no default gateway; add one with 'pfctl router set ROUTER-IP ...'"
                                     : std::string(kRouterFile) + " holds several routers (" + known +
                                           ") and there is no default gateway: name one";
            return false;
        }
        wanted = gateway;
    }
    // Even an address given by the caller must match a section name exactly.
    for (const auto &n : names) {
        if (n == wanted) {
            *router = wanted;
            return true;
        }
    }
    *problem = "no router " + wanted + " in " + kRouterFile + (names.empty() ? "" : " (it holds " + known + ")") +
               "; add it with 'pfctl router set " + wanted + " ...'";
    return false;
}

}  // namespace pfapply
