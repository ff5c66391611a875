// The web way's phases, each job run on its own so that its answers are judged before the next:
// login, clearing the old entries, the rules' entries (one by one or in a batch), the router's
// own table read back, logout; and the dry run that shows them all without sending any.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/request_log.h"
#include "lib/internal/text.h"
#include "road/road.h"
#include "routerdb/desc_keys.h"
#include "web/job_runner.h"
#include "web/specific_job.h"
#include "web/substitute.h"

namespace tovu::road {

// Runs one job as a list of its own, so that its answers can be judged before the next.
bool Road::RunJob(const HashNode *job, int index, const char *name) {
    tovu::HashChain one(TOVUPFHashNodeNew(job, name));
    if (!one || (one->pHash == nullptr && (one->pHash = TLIBCSzHashAlloc(64)) == nullptr) ||
        TLIBCSzHashSetValue(&one->pHash, "r_ip", gateway_->szName) != 0) {
        PF_ERR("out of memory");
        return false;
    }
    tovu::requests::Clear();
    unlink(kOutput);  // an older answer must never pass for this job's
    TOVUPFCGIRunJobList(one.get(), gateway_, index);
    return true;
}

bool Road::LoginFailed(const std::string &why) {
    Fail("login to %s failed: %s; nothing was changed", gateway_->szName, why.c_str());
    StopRules("the login failed");
    return false;
}

bool Road::Login() {
    Step("logging in to %s", gateway_->szName);
    if (!RunJob(nullptr, 1, "login")) { return Fail("out of memory"), false; }
    std::string why;
    // While debugging the login's answer is not kept; its status still is.
    Verdict v = Judge("login", &why, gblShowDebug == 0);
    if (v == Verdict::kStop || v == Verdict::kRefused) {
        return LoginFailed(why);
    }
    loggedIn_ = true;
    if (RouterDBOpsGetSection(script_.get(), kCheckJob) == nullptr) { return true; }
    if (!RunJob(nullptr, 1, kCheckJob)) { return Fail("out of memory"), false; }
    v = Judge(kCheckJob, &why);
    std::string answer = ReadAnswer(kOutput);
    const char *marker = Desc("global", tovu::Key("logged in text"));
    if (v == Verdict::kStop || v == Verdict::kRefused ||
        (marker != nullptr && *marker != '\0' && answer.find(marker) == std::string::npos)) {
        if (v == Verdict::kAccepted || v == Verdict::kConfirmed) {
            why = Mask("the router refused the login, answering \"" + TextOf(answer) + "\"");
        }
        return LoginFailed(why);
    }
    return true;
}

// Entries the clearing step may touch, for the progress shown while it runs.
int Road::ClearSlots() const {
    int slots = 0;
    for (const char *page : {"PF port page", "PF range page"}) {
        const char *t = Desc(page, tovu::Key("delete type"));
        const char *m = Desc(page, tovu::Key("max rule"));
        int n = 0;
        if (t != nullptr && m != nullptr && tovu::ParseLeadingInt(m, &n) && n > 0 &&
            (tovu::EqualsNoCase(t, "one") || tovu::EqualsNoCase(t, "all"))) {
            slots += n;
        }
    }
    return slots;
}

bool Road::Clear() {
    tovu::HashChain jobs;
    if (!tovu::PlanDeleteJobs(nullptr, desc_.get(), jobs.addr())) { return Fail("out of memory"), false; }
    int total = TOVUPFCountNodeNumber(jobs.get(), nullptr);
    if (total == 0) { return true; }
    Step("clearing the old entries of %s", gateway_->szName);
    int index = 1;
    for (const HashNode *job = jobs.get(); job != nullptr; job = job->pNext, ++index) {
        if (!RunJob(job, index, job->szName)) { return Fail("out of memory"), false; }
        report_->blCleared = 1;
        std::string why;
        Verdict v = Judge(job->szName, &why);
        if (v == Verdict::kStop || v == Verdict::kRefused) {
            tovu::FormatFixed(report_->szCleared, sizeof report_->szCleared,
                              "some of the old entries (%d of %d delete requests went out)", index, total);
            Fail("clearing the old entries of %s failed: %s; the router may have lost some of its old forwards",
                 gateway_->szName, why.c_str());
            StopRules("clearing the router's old entries failed");
            return false;
        }
        Step("progress clear %d/%d", index, total);
    }
    tovu::FormatFixed(report_->szCleared, sizeof report_->szCleared, "every old entry (%d delete requests)", total);
    return true;
}

// One rule's jobs: those of a per-rule page run now, each judged on its own; those of a batched
// page join the batch. False when the run must stop.
bool Road::AddRule(RuleRun &r, int *index, tovu::HashChain *batch, bool *inBatch) {
    bool refused = false;
    bool confirmed = true;
    *inBatch = false;
    for (const HashNode *job = r.jobs.get(); job != nullptr; job = job->pNext) {
        if (TOVUPFIsAddPerRule(desc_.get(), PageOf(job->szName)) == 0) {
            HashNode *copy = TOVUPFHashNodeNew(job, nullptr);
            if (copy == nullptr || TOVUPFHashNodeAppend(batch->addr(), copy) != 0) {
                TOVUPFConfFree(copy);
                return Fail("out of memory"), false;
            }
            *inBatch = true;
            continue;
        }
        if (refused) { continue; }
        if (!RunJob(job, (*index)++, job->szName)) { return Fail("out of memory"), false; }
        r.report->nStatus = TOVUPF_RULE_NOT_CONFIRMED;
        std::string why;
        Verdict v = Judge(job->szName, &why);
        TOVUPFReportProgress(job->szName, ++jobsDone_);
        Step("progress add %d/%d", jobsDone_, jobTotal_);
        if (v == Verdict::kStop) {
            tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason, "sent; " + why);
            Fail("adding rule %s to %s failed: %s", r.rule->szName, gateway_->szName, why.c_str());
            StopRules("the run stopped before it");
            return false;
        }
        if (v == Verdict::kRefused) {
            refused = true;
            r.report->nStatus = TOVUPF_RULE_REFUSED;
            tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason, why);
            PF_ERR("router %s refused rule %s: %s", gateway_->szName, r.rule->szName, why.c_str());
            Step("rule %s refused: %s", r.rule->szName, why.c_str());
        }
        confirmed = confirmed && v == Verdict::kConfirmed;
    }
    r.answered = !refused && !*inBatch && confirmed;
    return true;
}

// The batch is one request sequence, judged once for every rule in it.
bool Road::AddBatch(tovu::HashChain &batch, const std::vector<RuleRun *> &batched) {
    tovu::requests::Clear();
    unlink(kOutput);
    for (HashNode *job = batch.get(); job != nullptr; job = job->pNext) {
        if (job->pHash != nullptr) { TLIBCSzHashSetValue(&job->pHash, "r_ip", gateway_->szName); }
    }
    TOVUPFCGIRunJobList(batch.get(), gateway_, 1);
    std::string why;
    Verdict v = Judge(batch->szName, &why);
    jobsDone_ += TOVUPFCountNodeNumber(batch.get(), nullptr);
    TOVUPFReportProgress(batch->szName, jobsDone_);
    Step("progress add %d/%d", jobsDone_, jobTotal_);
    for (RuleRun *r : batched) {
        if (r->report->nStatus == TOVUPF_RULE_REFUSED) { continue; }
        if (v == Verdict::kStop || v == Verdict::kRefused) {
            r->report->nStatus = v == Verdict::kStop ? TOVUPF_RULE_NOT_CONFIRMED : TOVUPF_RULE_REFUSED;
            tovu::CopyFixed(r->report->szReason, sizeof r->report->szReason, why);
        } else {
            r->report->nStatus = TOVUPF_RULE_NOT_CONFIRMED;
            r->answered = v == Verdict::kConfirmed;
        }
    }
    if (v == Verdict::kStop) {
        Fail("adding the rules to %s failed: %s", gateway_->szName, why.c_str());
        return false;
    }
    if (v == Verdict::kRefused) { PF_ERR("router %s refused the rules: %s", gateway_->szName, why.c_str()); }
    return true;
}

bool Road::AddAll() {
    tovu::HashChain batch;
    std::vector<RuleRun *> batched;
    int index = 1;
    for (RuleRun &r : runs_) {
        bool inBatch = false;
        if (!r.valid) { continue; }
        if (!AddRule(r, &index, &batch, &inBatch)) { return false; }
        if (inBatch) { batched.push_back(&r); }
    }
    return !batch || AddBatch(batch, batched);
}

// The router's own forwarding table, fetched behind the login, decides; without one a judged
// answer that shows success does.
void Road::ReadBack() {
    bool canRead = RouterDBOpsGetSection(script_.get(), kReadJob) != nullptr;
    std::string table;
    if (canRead) {
        Step("reading the forwarding table of %s back", gateway_->szName);
        std::string why = "out of memory";
        Verdict v = Verdict::kStop;
        if (RunJob(nullptr, 1, kReadJob)) {
            why.clear();
            v = Judge(kReadJob, &why);
        }
        if (v == Verdict::kStop) {
            // A router that stalls or floods here fails the run like any other request; rules its
            // answers confirmed stay so in the report.
            Fail("reading the forwarding table of %s back failed: %s", gateway_->szName, why.c_str());
            canRead = false;
        } else if (v == Verdict::kRefused || tovu::requests::Log().empty()) {
            PF_ERR("reading the table of %s back failed: %s", gateway_->szName,
                   why.empty() ? "no request was sent" : why.c_str());
            canRead = false;
        } else {
            table = ReadAnswer(kOutput);
        }
    }
    for (RuleRun &r : runs_) {
        if (r.report->nStatus != TOVUPF_RULE_NOT_CONFIRMED) { continue; }
        bool confirmed = false;
        bool described = canRead;
        if (canRead) {
            confirmed = true;
            for (const HashNode *job = r.jobs.get(); job != nullptr && confirmed; job = job->pNext) {
                const char *entry = Desc(PageOf(job->szName), tovu::Key("table entry"));
                if (entry == nullptr || *entry == '\0') {
                    described = false;
                    confirmed = false;
                    break;
                }
                std::string line(entry);
                char *filled = nullptr;
                if (tovu::FillLine(line.data(), &filled, job, 0, gateway_, desc_.get(), false) != 0 || filled == nullptr) {
                    confirmed = false;
                    break;
                }
                confirmed = table.find(filled) != std::string::npos;
                std::free(filled);
            }
        }
        if (confirmed || (!described && r.answered)) {
            r.report->nStatus = TOVUPF_RULE_APPLIED;
            r.report->szReason[0] = '\0';
            tovu::CopyFixed(r.report->szRouterPorts, sizeof r.report->szRouterPorts, Value(r.rule, "r_port"));
        } else if (described) {
            // The router's own table says it is not there: as good as refused, whatever it answered.
            r.report->nStatus = TOVUPF_RULE_REFUSED;
            tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason,
                            "sent, but the router's forwarding table does not show it");
            PF_ERR("rule %s is not in the forwarding table of %s after it was sent", r.rule->szName, gateway_->szName);
        } else {
            tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason,
                            "sent; nothing the router shows can confirm it");
        }
    }
}

void Road::Logout() {
    if (!loggedIn_ || !reachable_) { return; }
    Step("logging out");
    tovu::requests::Begin(false);
    RunJob(nullptr, 1, "logout");
    std::string why;
    // The rules stay as they are, but a session the router may keep open is worth failing for.
    if (Judge("logout", &why) == Verdict::kStop) { Fail("logout from %s failed: %s", gateway_->szName, why.c_str()); }
}

// One line of a job as a dry run shows it: a request as curl would get it (method, address and
// form data), a module line with the call it is bound to, a flow line as it is.
void Road::ShowLine(const char *job, const char *line) {
    if (tovu::StartsWithNoCase(line, "${tovu_custom") || tovu::StartsWithNoCase(line, "${tovu_macro")) {
        const char *call = Desc(PageOf(job), line);
        Step("module for %s: %s = %s", job, line, call != nullptr ? Mask(call).c_str() : "(no binding: skipped)");
        return;
    }
    if (tovu::StartsWithNoCase(line, "tovu_if_greater_than") || tovu::StartsWithNoCase(line, "tovu_sleep")) {
        Step("flow for %s: %s", job, Mask(line).c_str());
        return;
    }
    ParamContainer *built = nullptr;
    if (TOVUPFCGIUrlToCurlCmd(line, &built, gateway_, desc_.get(), job) != 0 || built == nullptr) {
        Step("would not send for %s (the request cannot be built): %s", job, Mask(line).c_str());
        return;
    }
    tovu::ContainerHolder container(built);
    std::string address, data;
    const SzList *args = container->pParams;
    for (int i = 1; i < args->nItem; ++i) {
        std::string_view arg(TLIBCSzListGet(args, i));
        if (arg == "-d" && i + 1 < args->nItem) {
            data = TLIBCSzListGet(args, ++i);
        } else if (arg == "-u" || arg == "-H" || arg == "-b" || arg == "--dump-header") {
            ++i;
        } else if (arg.empty() || arg[0] != '-') {
            address = arg;
        }
    }
    // A module's result is known only once the module has run.
    bool later = std::string_view(line).find("${tovu_custom") != std::string_view::npos;
    Step("would send for %s: %s %s%s%s%s", job, data.empty() ? "GET" : "POST", Mask(address).c_str(), data.empty() ? "" : " with ",
         Mask(data).c_str(), later ? " (module results filled in when it runs)" : "");
}

// Prints what a run would do, password masked, and sends nothing.
void Road::DryRun() {
    auto show = [&](const HashNode *job, int index, const char *name) {
        tovu::HashChain one(TOVUPFHashNodeNew(job, name));
        if (!one) { return; }
        tovu::ScriptChain lines(tovu::CGIGetJobScript(gateway_, desc_.get(), script_.get(), one.get(), index, nullptr));
        if (!lines || lines->pList == nullptr) { return; }
        for (int i = 0; i < lines->pList->nItem; ++i) {
            const char *l = TLIBCSzListGet(lines->pList, i);
            if (l != nullptr) { ShowLine(name, l); }
        }
        TOVVUPFAddRuleId(name);  // as the runner does, so later jobs show their own ids
    };
    show(nullptr, 1, "login");
    tovu::HashChain deletes;
    if (tovu::PlanDeleteJobs(nullptr, desc_.get(), deletes.addr())) {
        int i = 1;
        for (const HashNode *job = deletes.get(); job != nullptr; job = job->pNext) { show(job, i++, job->szName); }
    }
    int index = 1;
    for (RuleRun &r : runs_) {
        if (!r.valid) { continue; }
        for (const HashNode *job = r.jobs.get(); job != nullptr; job = job->pNext) { show(job, index++, job->szName); }
        tovu::CopyFixed(r.report->szReason, sizeof r.report->szReason, "dry run: not sent");
    }
    show(nullptr, 1, "logout");
}

}  // namespace tovu::road
