// The steps of a run as the caller sees them: a typed record for the options' callback and the
// same step as a line of the steps stream.
#pragma once

#include <string>
#include <utility>

#include <tovu/portforward.h>

namespace tovu::road {

struct StepAbout {
    explicit StepAbout(int k = TOVUPF_STEP_NOTE, int d = 0, int t = 0, int r = -1, std::string id = {})
        : kind(k), done(d), total(t), rule(r), ruleId(std::move(id)) {}
    int kind;
    int done;
    int total;
    int rule;            // the report entry, or -1
    std::string ruleId;  // its id
};

// Gives the step to the callback and writes text as a line of the steps stream, each where the
// options have one. text is shown as it is: mask a password before.
void EmitStep(const TOVUPFApplyOptions &options, const StepAbout &about, const std::string &text);

}  // namespace tovu::road
