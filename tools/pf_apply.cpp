// Applies the port-forwarding rules of /etc/portforward/rule.conf to one router of
// /etc/portforward/router.conf through the library's apply road, printing each step and the
// outcome per rule.
//
//   pf-apply [--router ADDR] [--src-ip ADDR] [--delay SECONDS] [--debug] [--dry-run]
//
// Exit status: 0 every enabled rule applied and confirmed, 3 sent but not every rule confirmed,
// 1 failure, 2 usage.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <tovu/portforward.h>

namespace {

// Turns the command line into a TOVUPFApplyOptions, hands it to TOVUPFApplyRouter and prints the
// report that comes back. Steps and rule results go to standard output, error texts to standard
// error. Once the run has started, the library's return code alone decides the exit status; the
// rule lines do not alter it.
constexpr const char *kHelp =
    "usage: pf-apply [--router ADDR] [--src-ip ADDR] [--delay SECONDS] [--debug] [--dry-run]\n"
    "\n"
    "Applies the enabled rules of /etc/portforward/rule.conf to one router, printing each step and\n"
    "the outcome per rule: the appliance's back end runs it; an administrator uses 'pfctl apply',\n"
    "which goes the same road with a progress bar.\n"
    "\n"
    "  --router ADDR    the router's section in /etc/portforward/router.conf (default: the only one,\n"
    "                   else the default gateway)\n"
    "  --src-ip ADDR    this machine's address, for rules without s_ip\n"
    "  --delay SECONDS  pause before each request, in whole seconds\n"
    "  --debug          print the requests sent to a local router (password masked)\n"
    "  --dry-run        send nothing; print the requests a run would send (password masked)\n"
    "exit status: 0 applied and confirmed, 3 sent but not confirmed, 1 failed, 2 usage\n";

// Returns the usage status so that main can pass it straight on; the text goes to standard error
// here, but to standard output when help was asked for.
int Usage() {
    std::fputs(kHelp, stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string router, src;
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that needs a value but stands last fails its own branch and ends in Usage(),
        // so a lone "--delay" exits with 2.
        bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--router" && hasValue) {
            router = argv[++i];
        } else if (arg == "--src-ip" && hasValue) {
            src = argv[++i];
        } else if (arg == "--delay" && hasValue) {
            options.nDelay = std::atoi(argv[++i]);
        } else if (arg == "--debug") {
            options.blDebug = 1;
        } else if (arg == "--dry-run") {
            options.blDryRun = 1;
        } else {
            return Usage();
        }
    }
    // These pointers borrow the strings' text, so they are taken only after the loop: a repeated
    // --router could move it. An option not given arrives as an empty string, not as null.
    options.szRouter = router.c_str();
    options.szSrcIp = src.c_str();
    options.pSteps = stdout;
    // Comes before the run so that messages logged during it carry this program's name and process
    // id.
    openlog("pf-apply", LOG_PID, LOG_USER);
    TOVUPFApplyReport *report = nullptr;
    int rc = TOVUPFApplyRouter(&options, &report);
    if (report != nullptr) {
        for (int i = 0; i < report->nRules; ++i) {
            const TOVUPFRuleReport &r = *TOVUPFApplyReportRule(report, i);
            // The colon before the reason is printed only when there is one, so a rule without a
            // reason ends after its status text.
            std::printf("rule %s: %s%s%s\n", r.szRule, TOVUPFRuleStatusText(r.nStatus), r.szReason[0] ? ": " : "", r.szReason);
        }
        if (rc == TOVUPF_APPLY_FAILED) { std::fprintf(stderr, "pf-apply: failed: %s\n", report->szError); }
        if (rc == TOVUPF_APPLY_NO_PUBLIC_ADDRESS) { std::fprintf(stderr, "pf-apply: %s\n", report->szError); }
    }
    // Freed last, because the rule entries and szError printed above are read from the report.
    TOVUPFApplyReportFree(report);
    return rc == TOVUPF_APPLY_OK ? 0 : rc == TOVUPF_APPLY_UNCONFIRMED ? 3 : rc == TOVUPF_APPLY_NO_PUBLIC_ADDRESS ? 4 : 1;
}
