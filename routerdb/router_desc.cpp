// Questions asked of a loaded router description: the page section of a job, POST or GET, one
// rule per request or all at once, the port forms a page takes, and the account to log in with.
#include <cstring>

#include <tovu/portforward.h>

#include "lib/internal/job_kinds.h"
#include "lib/internal/log.h"
#include "lib/internal/secret.h"
#include "lib/internal/text.h"
#include "routerdb/desc_keys.h"
#include "routerdb/router_desc.h"

namespace {

constexpr const char *kGlobal = "global";

bool IsSet(const char *value) { return value != nullptr && value[0] != '\0'; }

bool ValueIs(const HashNode *desc, const char *section, const char *key, const char *expected) {
    const char *value = TOVUPFConfGetValueByKey(desc, section, key);
    return value != nullptr && tovu::EqualsNoCase(value, expected);
}

}  // namespace

extern "C" const char *TOVUPFGetDescPageByUrl(const char *szJob) noexcept {
    if (szJob == nullptr) {
        PF_ERR("Bad parameter");
        return nullptr;
    }
    using tovu::EqualsNoCase;
    if (const tovu::JobKind *kind = tovu::FindJobKind(szJob)) { return kind->page; }
    if (EqualsNoCase(szJob, "login") || EqualsNoCase(szJob, "logout")) { return kGlobal; }
    return nullptr;
}

extern "C" int TOVUPFblUsePost(const char *szJob, const HashNode *pDesc) noexcept {
    if (szJob == nullptr || pDesc == nullptr) {
        PF_ERR("Bad parameter");
        return 0;
    }
    const char *page = TOVUPFGetDescPageByUrl(szJob);
    if (page == nullptr) { return 0; }
    const char *key = tovu::Key("submit post");
    if (page == kGlobal) { key = tovu::EqualsNoCase(szJob, "login") ? tovu::Key("post login") : tovu::Key("post logout"); }
    return ValueIs(pDesc, page, key, "yes") ? 1 : 0;
}

extern "C" int TOVUPFIsAddPerRule(const HashNode *pDesc, const char *szPage) noexcept {
    if (pDesc == nullptr || szPage == nullptr) { return 1; }
    return ValueIs(pDesc, szPage, tovu::Key("add type"), "all") ? 0 : 1;
}

extern "C" unsigned int TOVUPFRouterPortTypeGet(const HashNode *pDesc, const char *szPage) noexcept {
    if (pDesc == nullptr || szPage == nullptr) { return 0; }
    using tovu::EqualsNoCase;
    unsigned int type = 0;
    const char *port = TOVUPFConfGetValueByKey(pDesc, szPage, tovu::Key("support port"));
    if (IsSet(port)) {
        if (EqualsNoCase(port, "single")) { type = PF_PORT_SINGLE; }
        if (EqualsNoCase(port, "multi")) { type = PF_PORT_MULTI; }
    }
    const char *range = TOVUPFConfGetValueByKey(pDesc, szPage, tovu::Key("support range"));
    if (IsSet(range)) {
        if (EqualsNoCase(range, "single")) { type |= PF_RANGE_SINGLE; }
        if (EqualsNoCase(range, "multi")) { type |= PF_RANGE_MULTI; }
    }
    if (ValueIs(pDesc, szPage, tovu::Key("support mix port and range"), "yes")) { type |= PF_PORT_RANGE_MIX; }
    return type;
}

extern "C" int TOVUPFRouterUserPassGet(const HashNode *pGateway, const HashNode *pDesc, const char **pszUser,
                                       const char **pszPass) noexcept {
    if (pGateway == nullptr || pDesc == nullptr || pszUser == nullptr || pszPass == nullptr) { return -1; }
    const SzHash *gateway = pGateway->pHash;
    const char *custom = gateway != nullptr ? TLIBCSzHashGetValue(gateway, "use_custom_account") : nullptr;
    // Only the exact value selects the custom account; "On" or "on " keep the default one.
    if (custom != nullptr && std::strcmp(custom, "on") == 0) {
        *pszUser = TLIBCSzHashGetValue(gateway, "user");
        *pszPass = TLIBCSzHashGetValue(gateway, "pass");
        return 0;
    }
    const SzHash *first = pDesc->pHash;
    *pszUser = first != nullptr ? TLIBCSzHashGetValue(first, tovu::Key("default user")) : nullptr;
    *pszPass = first != nullptr ? TLIBCSzHashGetValue(first, tovu::Key("default pass")) : nullptr;
    return 0;
}

std::string tovu::MaskRouterPassword(std::string_view text, const HashNode *gateway, const HashNode *desc) {
    const char *user = nullptr;
    const char *pass = nullptr;
    if (gateway != nullptr && desc != nullptr && TOVUPFRouterUserPassGet(gateway, desc, &user, &pass) == 0) {
        return MaskSecret(text, pass);
    }
    return std::string(text);
}
