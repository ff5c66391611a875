// What a run tells its caller: the step lines, the first error, each rule's outcome and the
// run's result from them.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <tovu/portforward.h>

#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "road/road.h"

namespace tovu::road {

void Road::Step(const char *fmt, ...) {
    if (options_.pSteps == nullptr) { return; }
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(options_.pSteps, fmt, ap);
    va_end(ap);
    std::fputc('\n', options_.pSteps);
    std::fflush(options_.pSteps);
}

int Road::Fail(const char *fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string masked = Mask(text);
    PF_ERR("%s", masked.c_str());
    if (report_->szError[0] == '\0') { tovu::CopyFixed(report_->szError, sizeof report_->szError, masked); }
    failed_ = true;
    return TOVUPF_APPLY_FAILED;
}

void Road::StopRules(const std::string &why) {
    for (RuleRun &r : runs_) {
        if (r.report->nStatus == TOVUPF_RULE_NOT_SENT && r.report->szReason[0] == '\0') {
            tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason, why);
        }
    }
}

int Road::Finish() {
    int result = TOVUPF_APPLY_OK;
    std::string missing, unknown;
    auto add = [](std::string &list, const char *name) { list += (list.empty() ? "" : ", ") + std::string(name); };
    for (RuleRun &r : runs_) {
        int s = r.report->nStatus;
        if (s == TOVUPF_RULE_NOT_CONFIRMED) {
            if (result == TOVUPF_APPLY_OK) { result = TOVUPF_APPLY_UNCONFIRMED; }
            add(unknown, r.rule->szName);
        } else if (s != TOVUPF_RULE_APPLIED) {
            result = TOVUPF_APPLY_FAILED;
            add(missing, r.rule->szName);
        }
    }
    if (failed_) { result = TOVUPF_APPLY_FAILED; }
    if (result == TOVUPF_APPLY_FAILED && report_->blCleared && !(missing.empty() && unknown.empty())) {
        std::string note = std::string(report_->szError[0] != '\0' ? report_->szError : "not every rule was applied") +
                           "; cleared: " + report_->szCleared;
        if (!missing.empty()) { note += "; not on the router: " + missing; }
        if (!unknown.empty()) { note += "; sent, not confirmed: " + unknown; }
        PF_ERR("router %s: %s", gateway_->szName, Mask(note).c_str());
        tovu::CopyFixed(report_->szError, sizeof report_->szError, Mask(note));
    } else if (result == TOVUPF_APPLY_FAILED && report_->szError[0] == '\0') {
        tovu::FormatFixed(report_->szError, sizeof report_->szError, "not applied: %s", missing.c_str());
    }
    return result;
}

}  // namespace tovu::road

extern "C" TOVUPF_API void TOVUPFApplyReportFree(TOVUPFApplyReport *pReport) noexcept {
    if (pReport == nullptr) { return; }
    std::free(pReport->pRules);
    std::free(pReport);
}

extern "C" TOVUPF_API const char *TOVUPFRuleStatusText(int nStatus) noexcept {
    switch (nStatus) {
    case TOVUPF_RULE_APPLIED: return "applied";
    case TOVUPF_RULE_NOT_CONFIRMED: return "sent, not confirmed";
    case TOVUPF_RULE_REFUSED: return "refused";
    case TOVUPF_RULE_INVALID: return "invalid";
    case TOVUPF_RULE_NOT_SENT: return "not sent";
    default: return "unknown";
    }
}
