// Planning from the router's own table: which way the model allows, the table read before any
// change, each rule's jobs matched to the entries it shows, the removals and the free entries for
// the adds, and the run of just that difference (or of nothing, when nothing changed).
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/holders.h"
#include "lib/internal/job_kinds.h"
#include "lib/internal/log.h"
#include "lib/internal/request_log.h"
#include "lib/internal/shown.h"
#include "lib/internal/text.h"
#include "road/road.h"
#include "routerdb/desc_keys.h"
#include "web/specific_job.h"

namespace tovu::road {

namespace {

// The job that removes one entry of page, or null when the model has none.
const char *EntryJobOf(const char *page) {
    const tovu::JobKind *kind = tovu::FindJobKind(page, true, true);
    return kind != nullptr ? kind->name : nullptr;
}

// Text the router supplied, fit for a line of its own, cut short.
std::string Printable(std::string_view text) { return text.empty() ? "-" : tovu::Shown(text.substr(0, 64)); }

const char *Plural(int n, const char *one, const char *many) { return n == 1 ? one : many; }

// The id ${rule_id} gives the add job of kind when its counter stands at k.
std::string RuleIdAt(const tovu::JobKind &kind, const HashNode *desc, int k) {
    int &counter = gRouterVar.*kind.idOffset;
    const int saved = counter;
    counter = k;
    char id[1024] = {};
    TOVUPFGetCurrentRuleId(kind.name, desc, id, sizeof id);
    counter = saved;
    return id;
}

}  // namespace

TableMode Road::PlanMode() const {
    if (RouterDBOpsGetSection(script_.get(), kReadJob) == nullptr) { return TableMode::kNone; }
    // The pages that describe a table, and those the rules' jobs go to.
    std::vector<const char *> pages;
    auto use = [&](const char *page) {
        for (const char *p : pages) {
            if (tovu::EqualsNoCase(p, page)) { return; }
        }
        pages.push_back(page);
    };
    for (const PageTable &t : tables_) { use(t.page); }
    for (const RuleRun &r : runs_) {
        for (const HashNode *job = r.valid ? r.jobs.get() : nullptr; job != nullptr; job = job->pNext) {
            if (const tovu::JobKind *kind = tovu::FindJobKind(job->szName)) { use(kind->page); }
        }
    }
    if (pages.empty()) { return TableMode::kNone; }
    bool whole = false;
    for (const char *page : pages) {
        const PageTable *t = nullptr;
        for (const PageTable &each : tables_) { t = tovu::EqualsNoCase(each.page, page) ? &each : t; }
        if (t == nullptr || !t->readable || !t->pattern.Captures()) { return TableMode::kNone; }
        // One entry can be removed only where the page tells ours from others' and has a job for it;
        // a page that takes the whole table in one request is sent whole.
        const char *entryJob = EntryJobOf(page);
        if (TOVUPFIsAddPerRule(desc_.get(), page) == 0 || t->pattern.nameAt < 0 || entryJob == nullptr ||
            RouterDBOpsGetSection(script_.get(), entryJob) == nullptr) {
            whole = true;
        }
    }
    return whole ? TableMode::kWhole : TableMode::kDifference;
}

// The table as the router shows it before anything is changed. A table that cannot be read
// changes nothing: the run fails as any failed request does, never clearing blindly.
bool Road::ReadTableFirst() {
    Step(StepAbout{TOVUPF_STEP_READ_BACK}, "reading the forwarding table of %s", gateway_->szName);
    Failure why;
    Verdict v = ReadTable(&why);
    std::string page;
    if ((v == Verdict::kAccepted || v == Verdict::kConfirmed) && tovu::requests::Log().empty()) {
        v = Verdict::kRefused;
        why = Failure(Cause::kBadAnswer, "its script sent no request for it");
    } else if (v == Verdict::kAccepted || v == Verdict::kConfirmed) {
        page = ReadAnswer(kOutput);
        // A page that is not the table (a login form after a lost session) would read as empty.
        const char *marker = Desc("global", tovu::Key("logged in text"));
        if (marker != nullptr && *marker != '\0' && page.find(marker) == std::string::npos) {
            v = Verdict::kRefused;
            why = Failure(Cause::kBadAnswer, Mask("its answer is not the table behind the login: \"" + TextOf(page) + "\""));
        }
    }
    if (v == Verdict::kStop || v == Verdict::kRefused) {
        Fail(why.cause, "reading the forwarding table of %s failed: %s; nothing was changed", gateway_->szName,
             why.text.c_str());
        StopRules(Cause::kStopped, "the router's table could not be read");
        return false;
    }
    shown_ = ReadShown(tables_, page);
    report_->fromTable = true;
    return true;
}

// Each job of each rule against the entries shown: one that holds the same values is that job's
// entry (one of ours before one made by hand), so nothing is sent for it.
void Road::MatchTable() {
    ShownIndex index(shown_);
    for (RuleRun &r : runs_) {
        if (!r.valid) { continue; }
        r.kept.clear();
        r.slots.clear();
        bool all = true;
        for (const HashNode *job = r.jobs.get(); job != nullptr; job = job->pNext) {
            const PageTable *t = TableOfJob(tables_, job->szName);
            std::string key;
            Shown *s = t != nullptr && KeyOfJob(*t, job, gateway_, desc_.get(), &key) ? index.Find(t, key) : nullptr;
            if (s != nullptr) { s->kept = true; }
            r.kept.push_back(s != nullptr ? 1 : 0);
            r.slots.push_back(-1);
            all = all && s != nullptr;
        }
        r.report->change = all ? TOVUPF_CHANGE_UNCHANGED : TOVUPF_CHANGE_ADDED;
    }
}

// Every rule on the table and nothing stale: an entry no rule asks for is stale when it is ours,
// or when the page does not say whose it is.
bool Road::NothingToChange() const {
    for (const RuleRun &r : runs_) {
        if (r.valid && r.report->change != TOVUPF_CHANGE_UNCHANGED) { return false; }
    }
    for (const Shown &s : shown_) {
        if (!s.kept && (s.ours || s.table->pattern.nameAt < 0)) { return false; }
    }
    return true;
}

std::vector<Shown *> Road::Removals() {
    std::vector<Shown *> removals;
    for (Shown &s : shown_) {
        if (s.kept || !s.ours) { continue; }
        if (s.id.empty()) {
            PF_ERR("entry %s of the table of %s shows no id: it cannot be removed", Printable(s.name).c_str(),
                   gateway_->szName);
            continue;
        }
        removals.push_back(&s);
    }
    std::sort(removals.begin(), removals.end(), RemoveBefore);
    return removals;
}

// Each add goes to an entry the table shows free once the removals are done, never to one it
// shows taken; when there are not enough, nothing is changed.
bool Road::PlanSlots(const std::vector<Shown *> &removals) {
    const std::set<const Shown *> removed(removals.begin(), removals.end());
    for (const PageTable &t : tables_) {
        const tovu::JobKind *kind = tovu::FindJobKind(t.page, false);
        std::vector<int *> adds;
        for (RuleRun &r : runs_) {
            std::size_t i = 0;
            for (const HashNode *job = r.valid ? r.jobs.get() : nullptr; job != nullptr; job = job->pNext, ++i) {
                if (!r.kept[i] && TableOfJob(tables_, job->szName) == &t) { adds.push_back(&r.slots[i]); }
            }
        }
        if (adds.empty() || kind == nullptr) { continue; }
        std::set<std::string> taken;
        for (const Shown &s : shown_) {
            if (s.table == &t && removed.count(&s) == 0) { taken.insert(SameId(s.id)); }
        }
        int maxRule = 0;
        const char *max = Desc(t.page, tovu::Key("max rule"));
        if (max != nullptr) { tovu::ParseLeadingInt(max, &maxRule); }
        const char *start = Desc(t.page, tovu::Key("rule id start"));
        const int wanted = static_cast<int>(adds.size());
        int free = 0;
        if (start != nullptr && *start != '\0') {
            const int limit = maxRule > 0 ? maxRule : static_cast<int>(taken.size()) + wanted;
            for (int k = 0; k < limit && free < wanted; ++k) {
                if (taken.count(SameId(RuleIdAt(*kind, desc_.get(), k))) == 0) { *adds[static_cast<std::size_t>(free++)] = k; }
            }
        } else {
            free = maxRule > 0 ? std::max(0, maxRule - static_cast<int>(taken.size())) : wanted;
        }
        if (free < wanted) {
            Fail(Cause::kTooLarge, "the %s of router %s has %d free entr%s, the rules need %d more; nothing was changed",
                 t.page, gateway_->szName, free, Plural(free, "y", "ies"), wanted);
            StopRules(Cause::kTooLarge, "the rules need more entries than the router's page has free");
            return false;
        }
    }
    return true;
}

// Entries of ours that no enabled rule asks for, one request each, the highest position first
// so that a table that closes its gaps moves none of the others still to go.
bool Road::RemoveEntries(const std::vector<Shown *> &removals) {
    const int total = static_cast<int>(removals.size());
    gRouterVar.nDelTotal = total;
    int done = 0;
    for (const Shown *s : removals) {
        const char *name = EntryJobOf(s->table->page);
        tovu::HashChain job(TOVUPFHashNodeNew(nullptr, name));
        if (!job || TLIBCSzHashSetValue(&job->pHash, "entry_id", s->id.c_str()) != 0 ||
            TLIBCSzHashSetValue(&job->pHash, "entry_name", s->name.c_str()) != 0 || !RunJob(job.get(), done + 1, name)) {
            return Fail(Cause::kNoMemory, "out of memory"), false;
        }
        changed_ = true;
        Failure why;
        Verdict v = Judge(name, &why);
        if (v == Verdict::kStop || v == Verdict::kRefused) {
            Fail(why.cause, "removing entry %s (%s) from the %s of %s failed: %s", Printable(s->id).c_str(),
                 Printable(s->name).c_str(), s->table->page, gateway_->szName, why.text.c_str());
            StopRules(Cause::kStopped, "removing an entry of ours failed before it");
            return false;
        }
        report_->removed = ++done;
        TOVUPFReportProgress(name, done);
        Step(StepAbout{TOVUPF_STEP_REMOVED, done, total}, "removed entry %s (%s) of the %s: no enabled rule asks for it",
             Printable(s->id).c_str(), Printable(s->name).c_str(), s->table->page);
    }
    return true;
}

bool Road::ApplyFromTable() {
    if (!ReadTableFirst()) { return false; }
    MatchTable();
    int unchanged = 0;
    for (RuleRun &r : runs_) {
        if (!r.valid || r.report->change != TOVUPF_CHANGE_UNCHANGED) { continue; }
        // The table just read shows every entry of it.
        r.report->status = TOVUPF_RULE_APPLIED;
        r.report->cause = Cause::kNone;
        const char *ports = Value(r.rule, "r_port");
        r.report->routerPorts = ports != nullptr ? ports : "";
        ++unchanged;
    }
    if (mode_ == TableMode::kWhole) {
        if (NothingToChange()) {
            Step(StepAbout{TOVUPF_STEP_TABLE}, "the table of %s holds every rule and nothing stale: nothing to send",
                 gateway_->szName);
            return true;
        }
        // Its pages take the table only whole: everything goes again, as without a table.
        for (RuleRun &r : runs_) {
            if (!r.valid) { continue; }
            r.kept.clear();
            r.slots.clear();
            r.report->change = TOVUPF_CHANGE_RESENT;
            r.report->status = TOVUPF_RULE_NOT_SENT;
        }
        gRouterVar.nDelTotal = ClearSlots();
        Step(StepAbout{TOVUPF_STEP_TABLE}, "the table of %s differs from the rules; its pages take it only whole, so "
             "it is sent whole", gateway_->szName);
        changed_ = true;
        return Clear() && AddAll();
    }
    std::vector<Shown *> removals = Removals();
    int adds = 0;
    for (const RuleRun &r : runs_) { adds += static_cast<int>(std::count(r.kept.begin(), r.kept.end(), 0)); }
    if (!PlanSlots(removals)) { return false; }
    jobTotal_ = adds;
    gRouterVar.nAddTotal = adds;
    gRouterVar.nAddJobNum = adds;
    int ours = 0;
    for (const Shown &s : shown_) { ours += s.ours ? 1 : 0; }
    const int shown = static_cast<int>(shown_.size());
    const int removing = static_cast<int>(removals.size());
    Step(StepAbout{TOVUPF_STEP_TABLE, removing, adds},
         "the table of %s shows %d entr%s (%d of ours): %d rule%s unchanged, %d entr%s to add, %d of ours to remove",
         gateway_->szName, shown, Plural(shown, "y", "ies"), ours, unchanged, Plural(unchanged, "", "s"), adds,
         Plural(adds, "y", "ies"), removing);
    return RemoveEntries(removals) && AddAll();
}

// What a run would send, found from the table: the login, the table read and the logout go out,
// nothing that changes the router does.
void Road::DryRunFromTable() {
    tovu::requests::Begin(true);
    if (Login() && ReadTableFirst()) {
        MatchTable();
        for (RuleRun &r : runs_) {
            if (!r.valid) { continue; }
            bool unchanged = r.report->change == TOVUPF_CHANGE_UNCHANGED;
            r.report->status = unchanged ? TOVUPF_RULE_APPLIED : TOVUPF_RULE_NOT_SENT;
            r.report->reason = unchanged ? "" : "dry run";
        }
        if (mode_ == TableMode::kWhole && NothingToChange()) {
            Step(StepAbout{TOVUPF_STEP_TABLE}, "the table of %s holds every rule and nothing stale: nothing would be sent",
                 gateway_->szName);
        } else if (mode_ == TableMode::kWhole) {
            for (RuleRun &r : runs_) { r.report->change = r.valid ? TOVUPF_CHANGE_RESENT : r.report->change; }
            ShowWholeSequence();
        } else {
            std::vector<Shown *> removals = Removals();
            if (PlanSlots(removals)) {
                report_->removed = static_cast<int>(removals.size());
                int index = 1;
                for (const Shown *s : removals) {
                    const char *name = EntryJobOf(s->table->page);
                    tovu::HashChain job(TOVUPFHashNodeNew(nullptr, name));
                    if (job && TLIBCSzHashSetValue(&job->pHash, "entry_id", s->id.c_str()) == 0 &&
                        TLIBCSzHashSetValue(&job->pHash, "entry_name", s->name.c_str()) == 0) {
                        ShowJob(job.get(), index++, name);
                    }
                }
                index = 1;
                for (RuleRun &r : runs_) {
                    std::size_t i = 0;
                    for (const HashNode *job = r.valid ? r.jobs.get() : nullptr; job != nullptr; job = job->pNext, ++i) {
                        if (r.kept[i]) { continue; }
                        if (r.slots[i] >= 0) { gRouterVar.*tovu::FindJobKind(job->szName)->idOffset = r.slots[i]; }
                        ShowJob(job, index++, job->szName, &r);
                    }
                }
            }
        }
    }
    Logout();
}

}  // namespace tovu::road
