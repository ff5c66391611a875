// The web way's phases, each job run on its own so that its answers are judged before the next:
// login, clearing the old entries, the rules' entries (one by one or in a batch), the router's
// own table read back, logout; and the dry run that shows them all without sending any.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/holders.h"
#include "lib/internal/job_kinds.h"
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
    // The router database as loaded once for the run, not again for every job.
    tovu::RunJobList(one.get(), gateway_, index, desc_.get(), script_.get());
    return true;
}

bool Road::LoginFailed(const Failure &why) {
    // A router that refused the account, rather than one that did not answer, refused the login.
    Cause cause = why.cause == Cause::kRefused || why.cause == Cause::kBadAnswer ? Cause::kLogin : why.cause;
    Fail(cause, "login to %s failed: %s; nothing was changed", gateway_->szName, why.text.c_str());
    StopRules(Cause::kStopped, "the login failed");
    return false;
}

bool Road::Login() {
    Step(StepAbout{TOVUPF_STEP_LOGIN}, "logging in to %s", gateway_->szName);
    if (!RunJob(nullptr, 1, "login")) { return Fail(Cause::kNoMemory, "out of memory"), false; }
    Failure why;
    // While debugging the login's answer is not kept; its status still is.
    Verdict v = Judge("login", &why, gblShowDebug == 0);
    if (v == Verdict::kStop || v == Verdict::kRefused) {
        return LoginFailed(why);
    }
    loggedIn_ = true;
    if (RouterDBOpsGetSection(script_.get(), kCheckJob) == nullptr) { return true; }
    if (!RunJob(nullptr, 1, kCheckJob)) { return Fail(Cause::kNoMemory, "out of memory"), false; }
    v = Judge(kCheckJob, &why);
    std::string answer = ReadAnswer(kOutput);
    const char *marker = Desc("global", tovu::Key("logged in text"));
    if (v == Verdict::kStop || v == Verdict::kRefused ||
        (marker != nullptr && *marker != '\0' && answer.find(marker) == std::string::npos)) {
        if (v == Verdict::kAccepted || v == Verdict::kConfirmed) {
            why = Failure(Cause::kLogin, Mask("the router refused the login, answering \"" + TextOf(answer) + "\""));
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
    if (!tovu::PlanDeleteJobs(nullptr, desc_.get(), jobs.addr())) { return Fail(Cause::kNoMemory, "out of memory"), false; }
    int total = TOVUPFCountNodeNumber(jobs.get(), nullptr);
    if (total == 0) { return true; }
    Step(StepAbout{TOVUPF_STEP_CLEAR, 0, total}, "clearing the old entries of %s", gateway_->szName);
    int index = 1;
    for (const HashNode *job = jobs.get(); job != nullptr; job = job->pNext, ++index) {
        if (!RunJob(job, index, job->szName)) { return Fail(Cause::kNoMemory, "out of memory"), false; }
        report_->cleared = true;
        report_->clearedCount = index;
        Failure why;
        Verdict v = Judge(job->szName, &why);
        if (v == Verdict::kStop || v == Verdict::kRefused) {
            report_->clearedText = "some of the old entries (" + std::to_string(index) + " of " + std::to_string(total) +
                                   " delete requests went out)";
            Fail(why.cause, "clearing the old entries of %s failed: %s; the router may have lost some of its old forwards",
                 gateway_->szName, why.text.c_str());
            StopRules(Cause::kStopped, "clearing the router's old entries failed");
            return false;
        }
        Step(StepAbout{TOVUPF_STEP_CLEARED, index, total}, "progress clear %d/%d", index, total);
    }
    report_->clearedText = "every old entry (" + std::to_string(total) + " delete requests)";
    return true;
}

// One rule's jobs: those of a per-rule page run now, each judged on its own; those of a batched
// page join the batch once the others are through, so a rule the router refused on one page sends
// nothing to the other. False when the run must stop.
bool Road::AddRule(RuleRun &r, int *index, tovu::HashChain *batch, bool *inBatch) {
    bool refused = false;
    bool confirmed = true;
    *inBatch = false;
    tovu::HashChain mine;  // the rule's jobs for the batch
    std::size_t at = 0;
    for (const HashNode *job = r.jobs.get(); job != nullptr; job = job->pNext, ++at) {
        // Planned from the table: an entry it already shows is left as it is.
        if (at < r.kept.size() && r.kept[at]) { continue; }
        if (TOVUPFIsAddPerRule(desc_.get(), PageOf(job->szName)) == 0) {
            HashNode *copy = TOVUPFHashNodeNew(job, nullptr);
            if (copy == nullptr || TOVUPFHashNodeAppend(mine.addr(), copy) != 0) {
                TOVUPFConfFree(copy);
                return Fail(Cause::kNoMemory, "out of memory"), false;
            }
            continue;
        }
        if (refused) { continue; }
        // A free entry of the table, where the plan found one: ${rule_id} gives its id.
        if (at < r.slots.size() && r.slots[at] >= 0) { gRouterVar.*tovu::FindJobKind(job->szName)->idOffset = r.slots[at]; }
        if (!RunJob(job, (*index)++, job->szName)) { return Fail(Cause::kNoMemory, "out of memory"), false; }
        changed_ = true;
        r.report->status = TOVUPF_RULE_NOT_CONFIRMED;
        r.report->cause = Cause::kNotConfirmed;
        Failure why;
        Verdict v = Judge(job->szName, &why);
        TOVUPFReportProgress(job->szName, ++jobsDone_);
        Step(StepAbout{TOVUPF_STEP_ADDED, jobsDone_, jobTotal_, r.index, r.rule->szName}, "progress add %d/%d",
             jobsDone_, jobTotal_);
        if (v == Verdict::kStop) {
            r.report->reason = why.text;  // the status says it was sent
            r.report->cause = why.cause;
            Fail(why.cause, "adding rule %s to %s failed: %s", r.rule->szName, gateway_->szName, why.text.c_str());
            StopRules(Cause::kStopped, "the run stopped before it");
            return false;
        }
        if (v == Verdict::kRefused) {
            refused = true;
            r.report->status = TOVUPF_RULE_REFUSED;
            r.report->reason = why.text;
            r.report->cause = why.cause;
            PF_ERR("router %s refused rule %s: %s", gateway_->szName, r.rule->szName, why.text.c_str());
            Step(StepAbout{TOVUPF_STEP_RULE, 0, 0, r.index, r.rule->szName}, "rule %s refused: %s", r.rule->szName,
                 why.text.c_str());
        }
        confirmed = confirmed && v == Verdict::kConfirmed;
    }
    if (mine && !refused) {
        if (TOVUPFHashNodeAppend(batch->addr(), mine.get()) != 0) { return Fail(Cause::kNoMemory, "out of memory"), false; }
        mine.release();
        *inBatch = true;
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
    tovu::RunJobList(batch.get(), gateway_, 1, desc_.get(), script_.get());
    Failure why;
    Verdict v = Judge(batch->szName, &why);
    jobsDone_ += TOVUPFCountNodeNumber(batch.get(), nullptr);
    TOVUPFReportProgress(batch->szName, jobsDone_);
    Step(StepAbout{TOVUPF_STEP_ADDED, jobsDone_, jobTotal_}, "progress add %d/%d", jobsDone_, jobTotal_);
    for (RuleRun *r : batched) {
        if (r->report->status == TOVUPF_RULE_REFUSED) { continue; }
        if (v == Verdict::kStop || v == Verdict::kRefused) {
            r->report->status = v == Verdict::kStop ? TOVUPF_RULE_NOT_CONFIRMED : TOVUPF_RULE_REFUSED;
            r->report->reason = why.text;
            r->report->cause = why.cause;
        } else {
            r->report->status = TOVUPF_RULE_NOT_CONFIRMED;
            r->report->cause = Cause::kNotConfirmed;
            r->answered = v == Verdict::kConfirmed;
        }
    }
    if (v == Verdict::kStop) {
        Fail(why.cause, "adding the rules to %s failed: %s", gateway_->szName, why.text.c_str());
        return false;
    }
    if (v == Verdict::kRefused) { PF_ERR("router %s refused the rules: %s", gateway_->szName, why.text.c_str()); }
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

// Fetches the router's table page ([read table]) as a job of its own and judges the answer.
Verdict Road::ReadTable(Failure *why) {
    if (!RunJob(nullptr, 1, kReadJob)) {
        *why = Failure(Cause::kNoMemory, "out of memory");
        return Verdict::kStop;
    }
    why->Clear();
    return Judge(kReadJob, why);
}

// The router's outside address, where the model describes its status page: a page of one that
// is not public makes every forward on it unreachable from outside, whatever the table holds.
void Road::ReadStatus() {
    const char *after = Desc("global", tovu::Key("outside address after"));
    if (after == nullptr || *after == '\0' || RouterDBOpsGetSection(script_.get(), kStatusJob) == nullptr) { return; }
    Failure why;
    if (!RunJob(nullptr, 1, kStatusJob) || Judge(kStatusJob, &why) == Verdict::kStop) {
        PF_ERR("reading the status page of %s: %s", gateway_->szName, why.text.c_str());
        return;
    }
    const std::string page = ReadAnswer(kOutput);
    std::size_t at = page.find(after);
    if (at == std::string::npos) {
        PF_ERR("the status page of %s does not show \"%s\"", gateway_->szName, after);
        return;
    }
    // The address follows at once, perhaps after blanks or markup; anything else is none.
    std::size_t pos = at + std::strlen(after);
    for (;;) {
        pos = page.find_first_not_of(" \t\r\n", pos);
        if (pos == std::string::npos || page[pos] != '<') { break; }
        std::size_t close = page.find('>', pos);
        pos = close == std::string::npos ? close : close + 1;
    }
    std::size_t end = pos == std::string::npos ? pos : page.find_first_not_of("0123456789.", pos);
    seen_ = portmap::Learned(pos == std::string::npos ? "" : page.substr(pos, end - pos));
    report_->outsideKind = portmap::KindCode(seen_.kind);
    report_->outsideAddress = seen_.address;
    report_->outsideMeaning = portmap::KindMeaning(seen_.kind, seen_.address);
    Note("external address %s (%s)", seen_.address.empty() ? "none" : seen_.address.c_str(), portmap::KindName(seen_.kind));
}

// The router's own forwarding table, fetched behind the login, decides; without one a judged
// answer that shows success does. Each job is looked up among the entries the page shows (read
// once), and only one not found there is searched for in the page as a whole.
void Road::ReadBack() {
    bool canRead = RouterDBOpsGetSection(script_.get(), kReadJob) != nullptr;
    if (mode_ != TableMode::kNone) {
        // Planned from the table: a run that sent nothing has confirmed everything by the first read.
        canRead = canRead && std::any_of(runs_.begin(), runs_.end(), [](const RuleRun &r) {
            return r.report->status == TOVUPF_RULE_NOT_CONFIRMED;
        });
        if (!canRead) { return; }
    }
    std::string table;
    if (canRead) {
        Step(StepAbout{TOVUPF_STEP_READ_BACK}, "reading the forwarding table of %s back", gateway_->szName);
        Failure why;
        Verdict v = ReadTable(&why);
        if (v == Verdict::kStop) {
            // A router that stalls or floods here fails the run like any other request; rules its
            // answers confirmed stay so in the report.
            Fail(why.cause, "reading the forwarding table of %s back failed: %s", gateway_->szName, why.text.c_str());
            canRead = false;
        } else if (v == Verdict::kRefused || tovu::requests::Log().empty()) {
            PF_ERR("reading the table of %s back failed: %s", gateway_->szName,
                   why.text.empty() ? "no request was sent" : why.text.c_str());
            canRead = false;
        } else {
            table = ReadAnswer(kOutput);
        }
    }
    std::vector<Shown> after = canRead ? ReadShown(tables_, table) : std::vector<Shown>();
    ShownIndex index(after);
    for (RuleRun &r : runs_) {
        if (r.report->status != TOVUPF_RULE_NOT_CONFIRMED) { continue; }
        bool confirmed = false;
        bool described = canRead;
        if (canRead) {
            confirmed = true;
            for (const HashNode *job = r.jobs.get(); job != nullptr && confirmed; job = job->pNext) {
                const PageTable *t = TableOfJob(tables_, job->szName);
                if (t == nullptr) {
                    described = false;
                    confirmed = false;
                    break;
                }
                std::string key;
                confirmed = t->readable && KeyOfJob(*t, job, gateway_, desc_.get(), &key) && index.Find(t, key) != nullptr;
                if (!confirmed) {
                    std::string filled;
                    confirmed = FilledEntry(*t, job, gateway_, desc_.get(), &filled) && table.find(filled) != std::string::npos;
                }
            }
        }
        if (confirmed || (!described && r.answered)) {
            r.report->status = TOVUPF_RULE_APPLIED;
            r.report->cause = Cause::kNone;
            r.report->reason.clear();
            const char *ports = Value(r.rule, "r_port");
            r.report->routerPorts = ports != nullptr ? ports : "";
        } else if (described) {
            // The router's own table says it is not there: as good as refused, whatever it answered.
            r.report->status = TOVUPF_RULE_REFUSED;
            r.report->cause = Cause::kRefused;
            r.report->reason = "sent, but the router's forwarding table does not show it";
            PF_ERR("rule %s is not in the forwarding table of %s after it was sent", r.rule->szName, gateway_->szName);
        } else {
            r.report->cause = Cause::kNotConfirmed;
            r.report->reason = "nothing the router shows can confirm it";
        }
    }
}

void Road::Logout() {
    if (!loggedIn_ || !reachable_) { return; }
    Step(StepAbout{TOVUPF_STEP_LOGOUT}, "logging out");
    tovu::requests::Begin(false);
    RunJob(nullptr, 1, "logout");
    Failure why;
    // The rules stay as they are, but a session the router may keep open is worth failing for.
    if (Judge("logout", &why) == Verdict::kStop) {
        Fail(why.cause, "logout from %s failed: %s", gateway_->szName, why.text.c_str());
    }
}

// One line of a job as a dry run shows it: a request as curl would get it (method, address and
// form data), a module line with the call it is bound to, a flow line as it is; each step names
// the rule whose job it is (run), if any.
void Road::ShowLine(const char *job, const char *line, const RuleRun *run) {
    auto about = [run](int kind) {
        return run == nullptr ? StepAbout{kind} : StepAbout{kind, 0, 0, run->index, run->rule->szName};
    };
    if (tovu::StartsWithNoCase(line, "${tovu_custom") || tovu::StartsWithNoCase(line, "${tovu_macro")) {
        const char *call = Desc(PageOf(job), line);
        Step(about(TOVUPF_STEP_WOULD_MODULE), "module for %s: %s = %s", job, line,
             call != nullptr ? Mask(call).c_str() : "(no binding: skipped)");
        return;
    }
    if (tovu::StartsWithNoCase(line, "tovu_if_greater_than") || tovu::StartsWithNoCase(line, "tovu_sleep")) {
        Step(about(TOVUPF_STEP_WOULD_FLOW), "flow for %s: %s", job, Mask(line).c_str());
        return;
    }
    ParamContainer *built = nullptr;
    if (TOVUPFCGIUrlToCurlCmd(line, &built, gateway_, desc_.get(), job) != 0 || built == nullptr) {
        Step(about(TOVUPF_STEP_WOULD_SEND), "would not send for %s (the request cannot be built): %s", job,
             Mask(line).c_str());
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
    Step(about(TOVUPF_STEP_WOULD_SEND), "would send for %s: %s %s%s%s%s", job, data.empty() ? "GET" : "POST",
         Mask(address).c_str(), data.empty() ? "" : " with ", Mask(data).c_str(),
         later ? " (module results filled in when it runs)" : "");
}

// One job's lines as a run would send them, password masked; run is the rule whose job it is, if any.
void Road::ShowJob(const HashNode *job, int index, const char *name, const RuleRun *run) {
    tovu::HashChain one(TOVUPFHashNodeNew(job, name));
    if (!one) { return; }
    tovu::ScriptChain lines(tovu::CGIGetJobScript(gateway_, desc_.get(), script_.get(), one.get(), index, nullptr));
    if (!lines || lines->pList == nullptr) { return; }
    for (int i = 0; i < lines->pList->nItem; ++i) {
        const char *l = TLIBCSzListGet(lines->pList, i);
        if (l != nullptr) { ShowLine(name, l, run); }
    }
    TOVVUPFAddRuleId(name);  // as the runner does, so later jobs show their own ids
}

// The clearing of every old entry and every rule's jobs, as a dry run shows them.
void Road::ShowWholeSequence() {
    tovu::HashChain deletes;
    if (tovu::PlanDeleteJobs(nullptr, desc_.get(), deletes.addr())) {
        int i = 1;
        for (const HashNode *job = deletes.get(); job != nullptr; job = job->pNext) { ShowJob(job, i++, job->szName); }
    }
    int index = 1;
    for (RuleRun &r : runs_) {
        if (!r.valid) { continue; }
        for (const HashNode *job = r.jobs.get(); job != nullptr; job = job->pNext) { ShowJob(job, index++, job->szName, &r); }
        r.report->status = TOVUPF_RULE_NOT_SENT;
        r.report->reason = "dry run";
    }
}

// Prints the requests a run would send, and sends none.
void Road::DryRun() {
    ShowJob(nullptr, 1, "login");
    ShowWholeSequence();
    ShowJob(nullptr, 1, "logout");
}

}  // namespace tovu::road
