// The one road that applies a router's rules, as its files share it: the run of one router and
// what it keeps while the web way's phases run one after the other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/failure.h"
#include "lib/internal/holders.h"
#include "lib/internal/paths.h"
#include "lib/internal/secret.h"
#include "portmap/address.h"
#include "lib/rule_check.h"
#include "road/records.h"
#include "road/steps.h"
#include "road/web_table.h"

namespace tovu::road {

constexpr const char *kOutput = tovu::paths::kOutput;
constexpr const char *kCheckJob = "check login";
constexpr const char *kReadJob = "read table";
constexpr const char *kStatusJob = "read status";
// Filled values stop at this length: a longer account would go out cut.
constexpr std::size_t kMaxFilledBytes = 1023;

struct PageOfJob {
    const char *job;
    const char *page;
};
constexpr PageOfJob kAddPages[] = {{"PF add port", "PF port page"}, {"PF add range", "PF range page"}};

// The description section of a job's page; "global" for the login, logout and the road's own jobs.
const char *PageOf(const char *job);

// The whole answer the last request left in path; empty when there is none.
std::string ReadAnswer(const char *path);

// The page's text for a message, cut short.
std::string TextOf(std::string_view page);

struct RuleRun {
    const HashNode *rule = nullptr;
    RuleResult *report = nullptr;
    int index = 0;              // its entry in the report
    tovu::HashChain jobs;       // the rule's own jobs, in order
    bool valid = false;
    bool answered = false;      // a judged answer confirmed it
    // Planned from the router's table, per job: already on it (nothing to send), and the
    // rule-id counter that makes its ${rule_id} a free entry (-1: none).
    std::vector<char> kept;
    std::vector<int> slots;
};

// How the run plans from the router's table: not at all (every old entry cleared, every rule
// added), as a whole (the table read first; nothing sent when it holds every rule and nothing
// stale, else the whole sequence), or by difference (entries of ours no rule asks for removed one
// by one, missing entries added into free slots, nothing else).
enum class TableMode { kNone, kWhole, kDifference };

// What the judging of one job found.
enum class Verdict { kAccepted, kConfirmed, kRefused, kStop };

class Road {
public:
    Road(const TOVUPFApplyOptions &options, ApplyResult *report) : options_(options), report_(report) {}
    int Go();

private:
    void Step(const StepAbout &about, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void Note(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    int Fail(Cause cause, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    const char *Desc(const char *section, const char *key) const {
        return TOVUPFConfGetValueByKey(desc_.get(), section, key);
    }
    const char *JudgeKey(const char *job, const char *key) const;
    std::string Mask(std::string_view text) const { return tovu::MaskSecret(text, password_.c_str()); }

    bool ChooseGateway();
    bool CheckGateway();
    void ReadMine();
    bool LoadRules();
    void CheckRule(RuleRun &run);
    bool CheckCapacity();
    Verdict Judge(const char *job, Failure *why, bool answerKept = true);
    bool RunJob(const HashNode *job, int index, const char *name);
    bool Login();
    bool LoginFailed(const Failure &why);
    int ClearSlots() const;
    bool Clear();
    bool AddRule(RuleRun &r, int *index, tovu::HashChain *batch, bool *inBatch);
    bool AddBatch(tovu::HashChain &batch, const std::vector<RuleRun *> &batched);
    bool AddAll();
    Verdict ReadTable(Failure *why);
    void ReadBack();
    void ReadStatus();
    TableMode PlanMode() const;
    bool ReadTableFirst();
    void MatchTable();
    bool NothingToChange() const;
    std::vector<Shown *> Removals();
    bool PlanSlots(const std::vector<Shown *> &removals);
    bool RemoveEntries(const std::vector<Shown *> &removals);
    bool ApplyFromTable();
    void DryRunFromTable();
    void ShowJob(const HashNode *job, int index, const char *name, const RuleRun *run = nullptr);
    void ShowWholeSequence();
    void Logout();
    void DryRun();
    void ShowLine(const char *job, const char *line, const RuleRun *run);
    void StopRules(Cause cause, const std::string &why);
    int ByProtocol(const std::string &how);
    int Finish();

    const TOVUPFApplyOptions &options_;
    ApplyResult *report_;
    tovu::HashChain gateways_;
    const HashNode *gateway_ = nullptr;
    tovu::HashChain mine_;
    tovu::HashChain desc_;
    tovu::ScriptChain script_;
    std::vector<RuleRun> runs_;
    tovu::OutsidePorts outside_;  // what the rules checked so far hold
    TableMode mode_ = TableMode::kNone;
    std::vector<PageTable> tables_;
    std::vector<Shown> shown_;    // what the router's table showed before any change
    bool changed_ = false;        // a request that changes the table went out
    std::string user_;
    std::string password_;
    portmap::Outside seen_;  // the router's outside address, as its status page shows it
    bool loggedIn_ = false;
    bool reachable_ = true;  // false once a request timed out or found nobody
    bool failed_ = false;
    int jobsDone_ = 0;
    int jobTotal_ = 0;
};

}  // namespace tovu::road
