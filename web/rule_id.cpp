// Rule numbering on the router's pages: each job of a kind takes the next entry number after the
// page's "rule id start".
#include <cstring>
#include <string>

#include <tovu/portforward.h>

#include "lib/internal/job_kinds.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "routerdb/desc_keys.h"

namespace {

// The run state's counter for the job kind, or null for jobs without rule ids.
int *CounterOf(const char *job) {
    const tovu::JobKind *kind = tovu::FindJobKind(job);
    return kind == nullptr ? nullptr : &(gRouterVar.*kind->idOffset);
}

}  // namespace

extern "C" void TOVVUPFAddRuleId(const char *szJobName) noexcept {
    if (szJobName == nullptr) { return; }
    if (int *counter = CounterOf(szJobName)) { ++*counter; }
}

extern "C" int TOVUPFGetCurrentRuleId(const char *szJobName, const HashNode *pDesc, char *szBuffer, int nSize) noexcept {
    if (szJobName == nullptr || pDesc == nullptr || szBuffer == nullptr || nSize < 1) {
        PF_ERR("Bad parameter");
        return -1;
    }
    const int *counter = CounterOf(szJobName);
    if (counter == nullptr) { return 0; }
    const char *start = TOVUPFConfGetValueByKey(pDesc, TOVUPFGetDescPageByUrl(szJobName), tovu::Key("rule id start"));
    if (start == nullptr) { return 0; }

    const std::size_t size = static_cast<std::size_t>(nSize);
    int first = 0;
    if (tovu::ParseLeadingInt(start, &first)) {
        std::memset(szBuffer, 0, size);
        tovu::CopyFixed(szBuffer, size, std::to_string(static_cast<long long>(first) + *counter));
        return 0;
    }
    const std::size_t length = std::strlen(start);
    if (length == 0) { return 0; }
    // Letter ids step the last character on; there is no wrap-around from 'z' to 'a'.
    const char last = static_cast<char>(static_cast<unsigned char>(start[length - 1]) + *counter);
    std::memset(szBuffer, 0, size);
    const std::size_t kept = tovu::CopyFixed(szBuffer, size, std::string_view(start, length - 1));
    if (kept + 1 < size) { szBuffer[kept] = last; }
    return 0;
}
