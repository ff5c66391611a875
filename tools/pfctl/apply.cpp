// pfctl apply: one application of the rules to a router through the library's apply road, with
// a progress bar on a terminal and a plain line per step elsewhere, then the outcome per rule;
// with --json the road's typed steps and the outcome, one JSON object a line, for a program.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/shown.h"
#include "pfctl.h"
#include "rules.h"

namespace pfctl {

namespace {

constexpr int kUnconfirmed = 3;
constexpr int kBarWidth = 30;

// Text made fit for a JSON string: control bytes and broken UTF-8 as everywhere else (\xNN),
// then quotes and backslashes escaped.
std::string Json(const char *text) {
    std::string out = "\"";
    for (char c : tovu::Shown(text != nullptr ? text : "")) {
        if (c == '"' || c == '\\') { out += '\\'; }
        out += c;
    }
    return out + "\"";
}

const char *StepKindName(int kind) {
    static const char *const kNames[] = {"note",    "login",  "clear",      "cleared", "added",  "rule",
                                         "read-back", "logout", "would-send", "mapping", "removed", "would-module",
                                         "would-flow", "table"};
    return kind >= 0 && kind < static_cast<int>(std::size(kNames)) ? kNames[kind] : "other";
}

const char *StatusName(int status) {
    switch (status) {
    case TOVUPF_RULE_APPLIED: return "applied";
    case TOVUPF_RULE_NOT_CONFIRMED: return "not-confirmed";
    case TOVUPF_RULE_REFUSED: return "refused";
    case TOVUPF_RULE_INVALID: return "invalid";
    case TOVUPF_RULE_NOT_SENT: return "not-sent";
    default: return "unknown";
    }
}

const char *ResultName(int result) {
    switch (result) {
    case TOVUPF_APPLY_OK: return "ok";
    case TOVUPF_APPLY_UNCONFIRMED: return "unconfirmed";
    case TOVUPF_APPLY_NO_PUBLIC_ADDRESS: return "no-public-address";
    default: return "failed";
    }
}

const char *OutsideName(int kind) {
    static const char *const kNames[] = {"unknown", "public", "private", "shared", "link-local", "none"};
    return kind >= 0 && kind < static_cast<int>(std::size(kNames)) ? kNames[kind] : "other";
}

const char *ChangeName(int change) {
    static const char *const kNames[] = {"none", "sent-again", "unchanged", "added"};
    return change >= 0 && change < static_cast<int>(std::size(kNames)) ? kNames[change] : "other";
}

// Turns the road's steps into pfctl's output: the progress of clearing and adding moves a bar
// on a terminal (one line per step elsewhere), every other step is shown as it comes; as JSON,
// each step is one object.
struct Presenter {
    bool terminal = false;
    bool json = false;
    int barKind = -1;  // the kind of the bar on the terminal's last line, if any

    void Step(const TOVUPFStep &step);
    void Progress(int kind, int done, int total);
    void CloseBar();
};

void Presenter::CloseBar() {
    if (barKind >= 0) { std::fputc('\n', stdout); }
    barKind = -1;
}

void Presenter::Progress(int kind, int done, int total) {
    const char *label = kind == TOVUPF_STEP_CLEARED ? "clearing" : kind == TOVUPF_STEP_REMOVED ? "removing" : "adding";
    if (!terminal) {
        std::printf("%s %d/%d\n", label, done, total);
        return;
    }
    if (barKind >= 0 && barKind != kind) { CloseBar(); }
    int filled = total > 0 ? std::clamp(done * kBarWidth / total, 0, kBarWidth) : kBarWidth;
    std::printf("\r\033[K  %-8s [%s%s] %d/%d", label, std::string(static_cast<std::size_t>(filled), '#').c_str(),
                std::string(static_cast<std::size_t>(kBarWidth - filled), '.').c_str(), done, total);
    std::fflush(stdout);
    barKind = kind;
}

void Presenter::Step(const TOVUPFStep &step) {
    if (json) {
        std::printf("{\"type\":\"step\",\"kind\":\"%s\",\"step\":%d,\"done\":%d,\"total\":%d,\"rule\":%d,\"id\":%s,"
                    "\"text\":%s}\n",
                    StepKindName(step.nKind), step.nKind, step.nDone, step.nTotal, step.nRule, Json(step.szRule).c_str(),
                    Json(step.szText).c_str());
        std::fflush(stdout);
        return;
    }
    // Entries of ours removed one by one count like the adds; a protocol's removals (no total) are lines.
    if (step.nKind == TOVUPF_STEP_CLEARED || step.nKind == TOVUPF_STEP_ADDED ||
        (step.nKind == TOVUPF_STEP_REMOVED && step.nTotal > 0)) {
        Progress(step.nKind, step.nDone, step.nTotal);
        return;
    }
    CloseBar();
    // A step may quote what the router said.
    std::printf("%s\n", tovu::Shown(step.szText).c_str());
    std::fflush(stdout);
}

void OnStep(const TOVUPFStep *step, void *presenter) { static_cast<Presenter *>(presenter)->Step(*step); }

// The rules' names by their ids, for the outcome lines; nothing when rule.conf cannot be read.
Conf NamedRules() {
    Conf rules;
    std::string problem;
    if (!ReadSettings(kRuleFile, &rules, &problem)) { rules.reset(); }
    return rules;
}

std::string Label(const HashNode *rules, const char *id) {
    for (const HashNode *r = rules; r != nullptr; r = r->pNext) {
        if (std::strcmp(r->szName, id) == 0) { return RuleLabel(r); }
    }
    return tovu::Shown(id);
}

void PrintJsonOutcome(const TOVUPFApplyReport &report, const HashNode *rules) {
    for (int i = 0; i < report.nRules; ++i) {
        const TOVUPFRuleReport &r = *TOVUPFApplyReportRule(&report, i);
        const HashNode *rule = FindSection(rules, r.szRule);
        std::printf("{\"type\":\"rule\",\"rule\":%d,\"id\":%s,\"name\":%s,\"status\":\"%s\",\"cause\":\"%s\","
                    "\"reason\":%s,\"proto\":%s,\"host\":%s,\"host_ports\":%s,\"router_ports\":%s,\"status6\":\"%s\","
                    "\"cause6\":\"%s\",\"reason6\":%s,\"host6\":%s,\"ports6\":%s,\"change\":\"%s\"}\n",
                    i, Json(r.szRule).c_str(), Json(rule != nullptr ? tovu::Value(rule, kNameKey) : "").c_str(),
                    StatusName(r.nStatus), r.nCause == TOVUPF_E_NONE ? "" : TOVUPFErrorText(r.nCause),
                    Json(r.szReason).c_str(), Json(r.szProto).c_str(), Json(r.szHost).c_str(),
                    Json(r.szHostPorts).c_str(), Json(r.szRouterPorts).c_str(),
                    r.nStatus6 == TOVUPF_RULE_NO_FAMILY ? "" : StatusName(r.nStatus6),
                    r.nStatus6 == TOVUPF_RULE_NO_FAMILY || r.nCause6 == TOVUPF_E_NONE ? "" : TOVUPFErrorText(r.nCause6),
                    Json(r.szReason6).c_str(), Json(r.szHost6).c_str(), Json(r.szPorts6).c_str(), ChangeName(r.nChange));
    }
    std::printf("{\"type\":\"result\",\"result\":\"%s\",\"router\":%s,\"method\":%s,\"rules\":%d,\"applied\":%d,"
                "\"not_confirmed\":%d,\"refused\":%d,\"invalid\":%d,\"not_sent\":%d,\"cause\":\"%s\",\"error\":%s,"
                "\"outside\":\"%s\",\"outside_address\":%s,\"outside_meaning\":%s,\"elsewhere_removed\":%d,"
                "\"elsewhere_kept\":%d,\"elsewhere\":%s,\"from_table\":%s,\"unchanged\":%d,\"added\":%d,\"removed\":%d}\n",
                ResultName(report.nResult), Json(report.szRouter).c_str(), Json(report.szMethod).c_str(), report.nRules,
                report.nApplied, report.nNotConfirmed, report.nRefused, report.nInvalid, report.nNotSent,
                report.nError == TOVUPF_E_NONE ? "" : TOVUPFErrorText(report.nError), Json(report.szError).c_str(),
                OutsideName(report.nOutsideKind), Json(report.szOutsideAddress).c_str(),
                Json(report.szOutsideMeaning).c_str(), report.nElsewhereRemoved, report.nElsewhereKept,
                Json(report.szElsewhere).c_str(), report.blFromTable ? "true" : "false", report.nUnchanged, report.nAdded,
                report.nRemoved);
    std::fflush(stdout);
}

// Planned from the router's table: what the run did (or a dry run would do) about the rule there.
const char *ChangeLabel(const TOVUPFApplyReport &report, const TOVUPFRuleReport &r, bool dryRun) {
    const bool sent = r.nStatus == TOVUPF_RULE_APPLIED || r.nStatus == TOVUPF_RULE_NOT_CONFIRMED ||
                      (dryRun && r.nStatus == TOVUPF_RULE_NOT_SENT);
    if (!report.blFromTable || !sent) { return ""; }
    switch (r.nChange) {
    case TOVUPF_CHANGE_UNCHANGED: return " (unchanged)";
    case TOVUPF_CHANGE_ADDED: return dryRun ? " (to add)" : " (added)";
    case TOVUPF_CHANGE_RESENT: return dryRun ? " (to send again)" : " (sent again)";
    default: return "";
    }
}

void PrintOutcome(const TOVUPFApplyReport &report, const HashNode *rules, bool dryRun) {
    for (int i = 0; i < report.nRules; ++i) {
        const TOVUPFRuleReport &r = *TOVUPFApplyReportRule(&report, i);
        // A port-mapping protocol may grant other ports than the rule asks for.
        std::string ports = std::string(report.szMethod) != "web" && r.szRouterPorts[0] != '\0'
                                ? std::string(" (router ports ") + tovu::Shown(r.szRouterPorts) + ")"
                                : "";
        std::printf("rule %s: %s%s%s%s%s\n", Label(rules, r.szRule).c_str(), TOVUPFRuleStatusText(r.nStatus),
                    ChangeLabel(report, r, dryRun), ports.c_str(), r.szReason[0] ? ": " : "", tovu::Shown(r.szReason).c_str());
        // A line per family: the IPv6 side is a pinhole on the inside address itself.
        if (r.nStatus6 != TOVUPF_RULE_NO_FAMILY) {
            std::string where = r.szHost6[0] != '\0' ? " [" + tovu::Shown(r.szHost6) + "]" : "";
            std::string open6 = r.szPorts6[0] != '\0' ? " (ports " + tovu::Shown(r.szPorts6) + " open)" : "";
            std::printf("  IPv6%s: %s%s%s%s\n", where.c_str(), TOVUPFRuleStatusText(r.nStatus6), open6.c_str(),
                        r.szReason6[0] ? ": " : "", tovu::Shown(r.szReason6).c_str());
        }
    }
    if (report.blFromTable) {
        std::printf("table of %s: %d rule%s unchanged, %d %s, %d entr%s of ours %s\n", tovu::Shown(report.szRouter).c_str(),
                    report.nUnchanged, report.nUnchanged == 1 ? "" : "s", report.nAdded, dryRun ? "to add" : "added",
                    report.nRemoved, report.nRemoved == 1 ? "y" : "ies", dryRun ? "to remove" : "removed");
    }
    // What was left on a router the rules no longer go to.
    if (report.szElsewhere[0] != '\0') { std::printf("%s\n", tovu::Shown(report.szElsewhere).c_str()); }
    std::fflush(stdout);
}

}  // namespace

int CmdApply(const Args &args) {
    if (args.operands.size() > 1) { return UsageError("apply", "takes at most one router address"); }
    if (!args.operands.empty() && !tovu::IsDottedIpv4(args.operands[0])) {
        return Error("\"%s\" is not an IPv4 address", args.operands[0].c_str());
    }
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    if (const std::string *delay = args.Value("--delay")) {
        if (delay->empty() || delay->size() > 4 || delay->find_first_not_of("0123456789") != std::string::npos) {
            return Error("--delay: \"%s\" is not a whole number of seconds", delay->c_str());
        }
        options.nDelay = std::atoi(delay->c_str());
    }
    options.blDebug = args.Has("--debug") ? 1 : 0;
    options.blDryRun = args.Has("--dry-run") ? 1 : 0;

    // The router by the rule that picks a router everywhere; this machine's address, unless
    // given, is the one the road finds towards it.
    std::string router;
    std::string problem;
    if (!RouterToApply(args.operands.empty() ? "" : args.operands[0], &router, &problem)) {
        return Error("%s", problem.c_str());
    }
    std::string source;
    if (const std::string *src = args.Value("--src-ip")) {
        if (!tovu::IsDottedIpv4(*src)) { return Error("--src-ip: \"%s\" is not an IPv4 address", src->c_str()); }
        source = *src;
    }
    options.szRouter = router.c_str();
    options.szSrcIp = source.empty() ? nullptr : source.c_str();

    Presenter presenter;
    presenter.json = args.Has("--json");
    // The library prints debug requests on standard output itself; a bar would garble them.
    presenter.terminal = !presenter.json && isatty(STDOUT_FILENO) != 0 && options.blDebug == 0;
    options.pfnStep = OnStep;
    options.pStepUser = &presenter;
    TOVUPFApplyReport *report = nullptr;
    int rc = TOVUPFApplyRouter(&options, &report);
    presenter.CloseBar();
    if (report == nullptr) { return Error("%s", tovu::Shown(TOVUPFErrorLast()->szMessage).c_str()); }
    Conf rules = NamedRules();
    if (presenter.json) {
        PrintJsonOutcome(*report, rules.get());
    } else {
        PrintOutcome(*report, rules.get(), options.blDryRun != 0);
    }
    const int applied = report->nApplied;
    const int missing = report->nRules - applied;
    int status = 0;
    if (rc == TOVUPF_APPLY_OK) {
        if (!presenter.json) {
            std::printf("done: %d of %d enabled rule%s applied to %s%s\n", applied, report->nRules,
                        report->nRules == 1 ? "" : "s", router.c_str(),
                        !options.blDryRun      ? ""
                        : report->blFromTable ? " (dry run: nothing was changed)"
                                              : " (dry run: nothing was sent)");
        }
    } else if (rc == TOVUPF_APPLY_UNCONFIRMED) {
        if (!presenter.json) {
            std::printf("sent: %d of %d enabled rule%s confirmed on %s; the others are sent, not confirmed\n", applied,
                        report->nRules, report->nRules == 1 ? "" : "s", router.c_str());
        }
        status = kUnconfirmed;
    } else if (rc == TOVUPF_APPLY_NO_PUBLIC_ADDRESS) {
        // The table may hold every rule: what matters is that nothing outside reaches them.
        if (!presenter.json) {
            std::printf("%d of %d enabled rule%s held on %s, but it cannot be reached from outside: %s\n", applied,
                        report->nRules, report->nRules == 1 ? "" : "s", router.c_str(), tovu::Shown(report->szError).c_str());
        }
        status = kNoPublicAddress;
    } else {
        if (report->szError[0] != '\0') {
            Error("%s", tovu::Shown(report->szError).c_str());
        } else {
            Error("the apply failed: %d of %d enabled rule%s not applied; the reason of each is %s", missing,
                  report->nRules, report->nRules == 1 ? "" : "s", presenter.json ? "in its line" : "above");
        }
        status = kFailed;
    }
    std::fflush(stdout);
    TOVUPFApplyReportFree(report);
    return status;
}

}  // namespace pfctl
