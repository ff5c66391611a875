// Flow lines of operation scripts: a conditional skip of following lines and a pause.
#include <unistd.h>

#include <cstring>

#include <tovu/portforward.h>

#include "lib/internal/log.h"
#include "lib/internal/text.h"

namespace {

// A parameter without a leading number counts as 0.
int NumberOf(const char *text) {
    int value = 0;
    return tovu::ParseLeadingInt(text, &value) ? value : 0;
}

}  // namespace

extern "C" int TOVUPFModuleFlowIfGreaterThan(const char *szLine) noexcept {
    if (szLine == nullptr) {
        PF_ERR("Bad parameter");
        return -1;
    }
    char params[4][1024] = {};
    int n = TOVUPFGetFunctionParam(szLine, params, 4);
    if (n < 3 || params[0][0] == '\0' || params[1][0] == '\0' || params[2][0] == '\0') {
        PF_ERR("Get parameter failed");
        return -1;
    }
    for (int i = 0; i < 3; ++i) {
        if (TLIBCStrTrimSpace(params[i], 0) != 0) {
            PF_ERR("remove space failed");
            return -1;
        }
    }
    int a = NumberOf(params[0]);
    int b = NumberOf(params[1]);
    return a > b ? 0 : NumberOf(params[2]);
}

extern "C" int TOVUPFModuleFlowSleep(const char *szLine) noexcept {
    if (szLine == nullptr) {
        PF_ERR("Bad parameter");
        return -1;
    }
    char params[1][1024] = {};
    if (TOVUPFGetFunctionParam(szLine, params, 1) < 0 || params[0][0] == '\0') {
        PF_ERR("Get parameter failed");
        return -1;
    }
    if (TLIBCStrTrimSpace(params[0], 0) != 0) {
        PF_ERR("remove space failed");
        return -1;
    }
    int seconds = NumberOf(params[0]);
    // A signal must not cut the pause short.
    for (unsigned left = seconds > 0 ? static_cast<unsigned>(seconds) : 0; left > 0;) { left = sleep(left); }
    return 0;
}
