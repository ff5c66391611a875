// pfctl apply: one application of the rules to a router through the library's apply road, with
// a progress bar on a terminal and a plain line per step elsewhere, then the outcome per rule.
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

namespace pfctl {

namespace {

constexpr int kUnconfirmed = 3;
constexpr int kBarWidth = 30;

// Turns the road's steps into pfctl's output: the progress of clearing and adding moves a bar
// on a terminal (one line per step elsewhere), every other step is shown as it comes.
struct Presenter {
    bool terminal = false;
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
        std::printf("pfctl: %s %d/%d\n", label, done, total);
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
    // Entries of ours removed one by one count like the adds; a protocol's removals (no total) are lines.
    if (step.nKind == TOVUPF_STEP_CLEARED || step.nKind == TOVUPF_STEP_ADDED ||
        (step.nKind == TOVUPF_STEP_REMOVED && step.nTotal > 0)) {
        Progress(step.nKind, step.nDone, step.nTotal);
        return;
    }
    CloseBar();
    // A step may quote what the router said.
    std::printf("pfctl: %s\n", tovu::Shown(step.szText).c_str());
    std::fflush(stdout);
}

void OnStep(const TOVUPFStep *step, void *presenter) { static_cast<Presenter *>(presenter)->Step(*step); }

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
    // The library prints debug requests on standard output itself; a bar would garble them.
    presenter.terminal = isatty(STDOUT_FILENO) != 0 && options.blDebug == 0;
    options.pfnStep = OnStep;
    options.pStepUser = &presenter;
    TOVUPFApplyReport *report = nullptr;
    int rc = TOVUPFApplyRouter(&options, &report);
    presenter.CloseBar();
    if (report == nullptr) { return Error("%s", tovu::Shown(TOVUPFErrorLast()->szMessage).c_str()); }
    for (int i = 0; i < report->nRules; ++i) {
        const TOVUPFRuleReport &r = *TOVUPFApplyReportRule(report, i);
        // A port-mapping protocol may grant other ports than the rule asks for.
        std::string ports = std::string(report->szMethod) != "web" && r.szRouterPorts[0] != '\0'
                                ? std::string(" (router ports ") + r.szRouterPorts + ")"
                                : "";
        // Planned from the router's table: what the run did about the rule there.
        const bool sent = r.nStatus == TOVUPF_RULE_APPLIED || r.nStatus == TOVUPF_RULE_NOT_CONFIRMED ||
                          (options.blDryRun && r.nStatus == TOVUPF_RULE_NOT_SENT);
        const char *change = !report->blFromTable || !sent           ? ""
                             : r.nChange == TOVUPF_CHANGE_UNCHANGED ? " (unchanged)"
                             : r.nChange == TOVUPF_CHANGE_ADDED     ? (options.blDryRun ? " (to add)" : " (added)")
                             : r.nChange == TOVUPF_CHANGE_RESENT    ? (options.blDryRun ? " (to send again)" : " (sent again)")
                                                                    : "";
        std::printf("pfctl: rule %s: %s%s%s%s%s\n", tovu::Shown(r.szRule).c_str(), TOVUPFRuleStatusText(r.nStatus),
                    change, ports.c_str(), r.szReason[0] ? ": " : "", tovu::Shown(r.szReason).c_str());
        // A line per family: the IPv6 side is a pinhole on the inside address itself.
        if (r.nStatus6 != TOVUPF_RULE_NO_FAMILY) {
            std::string where = r.szHost6[0] != '\0' ? std::string(" [") + r.szHost6 + "]" : "";
            std::string open6 = r.szPorts6[0] != '\0' ? std::string(" (ports ") + r.szPorts6 + " open)" : "";
            std::printf("pfctl:   IPv6%s: %s%s%s%s\n", where.c_str(), TOVUPFRuleStatusText(r.nStatus6), open6.c_str(),
                        r.szReason6[0] ? ": " : "", tovu::Shown(r.szReason6).c_str());
        }
    }
    if (report->blFromTable) {
        std::printf("pfctl: table of %s: %d rule%s unchanged, %d %s, %d entr%s of ours %s\n", router.c_str(),
                    report->nUnchanged, report->nUnchanged == 1 ? "" : "s", report->nAdded,
                    options.blDryRun ? "to add" : "added", report->nRemoved, report->nRemoved == 1 ? "y" : "ies",
                    options.blDryRun ? "to remove" : "removed");
    }
    // What was left on a router the rules no longer go to.
    if (report->szElsewhere[0] != '\0') { std::printf("pfctl: %s\n", tovu::Shown(report->szElsewhere).c_str()); }
    std::fflush(stdout);
    const int applied = report->nApplied;
    int status = 0;
    if (rc == TOVUPF_APPLY_OK) {
        std::printf("pfctl: done: %d of %d enabled rule%s applied to %s%s\n", applied, report->nRules,
                    report->nRules == 1 ? "" : "s", router.c_str(),
                    !options.blDryRun ? "" : report->blFromTable ? " (dry run: nothing was changed)" : " (dry run: nothing was sent)");
    } else if (rc == TOVUPF_APPLY_UNCONFIRMED) {
        std::printf("pfctl: sent: %d of %d enabled rule%s confirmed on %s; the others are sent, not confirmed\n",
                    applied, report->nRules, report->nRules == 1 ? "" : "s", router.c_str());
        status = kUnconfirmed;
    } else if (rc == TOVUPF_APPLY_NO_PUBLIC_ADDRESS) {
        // The table may hold every rule: what matters is that nothing outside reaches them.
        std::printf("pfctl: %d of %d enabled rule%s held on %s, but it cannot be reached from outside: %s\n", applied,
                    report->nRules, report->nRules == 1 ? "" : "s", router.c_str(), tovu::Shown(report->szError).c_str());
        status = kNoPublicAddress;
    } else {
        Error("%s", report->szError[0] != '\0' ? tovu::Shown(report->szError).c_str()
                                              : gVerbose ? "the apply failed (the lines above say why)"
                                                         : "the apply failed (--verbose shows why)");
        status = kFailed;
    }
    TOVUPFApplyReportFree(report);
    return status;
}

}  // namespace pfctl
