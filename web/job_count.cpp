// Counts in advance the jobs that a router's enabled rules become, for the progress totals. The
// count runs the real translation, so it cannot drift from what a run sends.
#include <cstring>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "routerdb/desc_keys.h"

extern "C" unsigned int TOVUPFCountJobNumber(const HashNode *pRules, const char *szRouterIp, const char *szJobName) noexcept {
    if (pRules == nullptr || szRouterIp == nullptr || szRouterIp[0] == '\0') { return 0; }

    tovu::HashChain gateways(TOVUPFGwRouterConfGet());
    const HashNode *gateway = gateways.get();
    while (gateway != nullptr && std::strcmp(gateway->szName, szRouterIp) != 0) { gateway = gateway->pNext; }
    if (gateway == nullptr) { return 0; }

    tovu::HashChain desc;
    tovu::ScriptChain script;
    if (TOVUPFRouterDBLoadDescAndOpsByIp(gateway, desc.addr(), script.addr()) != 0 || !desc || !script) {
        PF_ERR("get router desc or ops failed");
        return 0;
    }

    const char *routerType =
        desc->pHash != nullptr ? TLIBCSzHashGetValue(desc->pHash, tovu::Key("router type")) : nullptr;
    if (routerType != nullptr && tovu::EqualsNoCase(routerType, "upnp")) {
        PF_ERR("this is upnp router, skip add section");
        return 0;
    }

    tovu::HashChain mine(TOVUPFRuleGetByIp(pRules, szRouterIp));
    unsigned int total = 0;
    for (const HashNode *rule = mine.get(); rule != nullptr; rule = rule->pNext) {
        const char *enabled = tovu::Value(rule, "enabled");
        if (enabled == nullptr || std::strcmp(enabled, "1") != 0) { continue; }
        tovu::HashChain jobs;
        if (TOVUPFRuleToJobList(desc.get(), rule, jobs.addr()) != 0 || !jobs) {
            PF_ERR("count job list failed");
            continue;
        }
        int n = TOVUPFCountNodeNumber(jobs.get(), szJobName);
        if (n > 0) { total += static_cast<unsigned int>(n); }
    }
    return total;
}
