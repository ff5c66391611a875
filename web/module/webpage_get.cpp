// Fetches one router page into the page file, where the input parser reads it afterwards.
#include <tovu/portforward.h>

#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"

extern "C" int TOVUPFModuleWebPageGet(const char *szParams, const HashNode *pRouter, const HashNode *pDesc,
                                      const char *szJobName) noexcept {
    if (szParams == nullptr || pRouter == nullptr || pDesc == nullptr || szJobName == nullptr) {
        PF_ERR("Bad parameter");
        return -1;
    }
    tovu::ContainerHolder command;
    if (TOVUPFCGIUrlToCurlCmd(szParams, command.addr(), pRouter, pDesc, szJobName) != 0) {
        PF_ERR("convert url failed");
        return -1;
    }
    return TOVUPFCurlRunParamContainer(command.get(), tovu::paths::kWebPage);
}
