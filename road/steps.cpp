#include "road/steps.h"

#include <cstdio>

namespace tovu::road {

void EmitStep(const TOVUPFApplyOptions &options, const StepAbout &about, const std::string &text) {
    if (options.pSteps != nullptr) {
        std::fprintf(options.pSteps, "%s\n", text.c_str());
        std::fflush(options.pSteps);
    }
    if (options.pfnStep != nullptr) {
        TOVUPFStep step{};
        step.nSize = sizeof step;
        step.nKind = about.kind;
        step.nDone = about.done;
        step.nTotal = about.total;
        step.nRule = about.rule;
        step.szRule = about.ruleId.c_str();
        step.szText = text.c_str();
        options.pfnStep(&step, options.pStepUser);
    }
}

}  // namespace tovu::road
