// What a run tells its caller: the steps, the first error, each rule's outcome and the run's
// result from them.
#include <cstdarg>
#include <cstdio>
#include <string>

#include <tovu/portforward.h>

#include "lib/internal/log.h"
#include "road/road.h"

namespace tovu::road {

namespace {

std::string Formatted(const char *fmt, va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    return text;
}

}  // namespace

void Road::Step(const StepAbout &about, const char *fmt, ...) {
    if (options_.pSteps == nullptr && options_.pfnStep == nullptr) { return; }
    va_list ap;
    va_start(ap, fmt);
    std::string text = Formatted(fmt, ap);
    va_end(ap);
    EmitStep(options_, about, text);
}

void Road::Note(const char *fmt, ...) {
    if (options_.pSteps == nullptr && options_.pfnStep == nullptr) { return; }
    va_list ap;
    va_start(ap, fmt);
    std::string text = Formatted(fmt, ap);
    va_end(ap);
    EmitStep(options_, StepAbout{}, text);
}

int Road::Fail(Cause cause, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string masked = Mask(Formatted(fmt, ap));
    va_end(ap);
    PF_ERR("%s", masked.c_str());
    if (report_->error.text.empty()) { report_->error = Failure(cause, masked); }
    failed_ = true;
    return TOVUPF_APPLY_FAILED;
}

void Road::StopRules(Cause cause, const std::string &why) {
    for (RuleRun &r : runs_) {
        if (r.report->status == TOVUPF_RULE_NOT_SENT && r.report->reason.empty()) {
            r.report->reason = why;
            r.report->cause = cause;
        }
    }
}

int Road::Finish() {
    int result = TOVUPF_APPLY_OK;
    std::string missing, unknown;
    auto add = [](std::string &list, const char *name) { list += (list.empty() ? "" : ", ") + std::string(name); };
    for (RuleRun &r : runs_) {
        int s = r.report->status;
        if (s == TOVUPF_RULE_NOT_CONFIRMED) {
            if (result == TOVUPF_APPLY_OK) { result = TOVUPF_APPLY_UNCONFIRMED; }
            add(unknown, r.rule->szName);
        } else if (s != TOVUPF_RULE_APPLIED) {
            result = TOVUPF_APPLY_FAILED;
            add(missing, r.rule->szName);
        }
    }
    if (failed_) { result = TOVUPF_APPLY_FAILED; }
    Failure &error = report_->error;
    const bool changed = report_->cleared || (mode_ != TableMode::kNone && changed_);
    if (result == TOVUPF_APPLY_FAILED && changed && !(missing.empty() && unknown.empty())) {
        if (error.text.empty()) { error = Failure(Cause::kRefused, "not every rule was applied"); }
        std::string note = error.text;
        if (report_->cleared) { note += "; cleared: " + report_->clearedText; }
        if (report_->removed > 0) { note += "; removed: " + std::to_string(report_->removed) + " entries of ours"; }
        if (!missing.empty()) { note += "; not on the router: " + missing; }
        if (!unknown.empty()) { note += "; sent, not confirmed: " + unknown; }
        error.text = Mask(note);
        PF_ERR("router %s: %s", gateway_->szName, error.text.c_str());
    } else if (result == TOVUPF_APPLY_FAILED && error.text.empty()) {
        // The rules' own causes say more; the run's is the first of them.
        Cause cause = Cause::kRefused;
        for (const RuleRun &r : runs_) {
            if (r.report->status != TOVUPF_RULE_APPLIED && r.report->status != TOVUPF_RULE_NOT_CONFIRMED) {
                cause = r.report->cause != Cause::kNone ? r.report->cause : cause;
                break;
            }
        }
        error = Failure(cause, "not applied: " + missing);
    }
    if (seen_.learned && seen_.kind != portmap::AddressKind::kPublic) {
        // Whatever the table holds, nothing outside reaches it through this router.
        error = Failure(Cause::kNoPublicAddress, "no public address: " + portmap::KindMeaning(seen_.kind, seen_.address));
        result = TOVUPF_APPLY_NO_PUBLIC_ADDRESS;
    }
    return result;
}

}  // namespace tovu::road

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
