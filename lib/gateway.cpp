// Gateway router settings: /etc/portforward/router.conf, one section per router address.
#include <tovu/portforward.h>

#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "lib/rules.h"

namespace {

constexpr const char *kConfDir = tovu::paths::kConfDir;
constexpr const char *kRouterConfPath = tovu::paths::kRouterConf;

}  // namespace

extern "C" HashNode *TOVUPFGwRouterConfGet(void) noexcept {
    HashNode *list = nullptr;
    if (TOVUPFConfGet(&list, kRouterConfPath, 0, 0, nullptr) < 0) { return nullptr; }
    return list;
}

extern "C" int TOVUGwRouterConfSet(const HashNode *pList) noexcept {
    // Unlike rule lists, an absent settings list is a caller's mistake, not "no routers".
    if (pList == nullptr) {
        PF_ERR("Bad parameters");
        return -1;
    }
    // The stored passwords are in it: wherever the folder can be entered (it is 0755 on many
    // systems), no other user reads them, enciphered or not.
    return tovu::WriteConfFileIn(pList, kConfDir, kRouterConfPath, 0600);
}
