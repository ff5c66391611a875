// One application of the port-forwarding rules to one router, as the appliance's back end does
// it with the library: settings, rules, job totals, login, clearing the old entries, the new
// jobs, progress, logout.
#pragma once

#include <cstdio>
#include <string>

namespace pfapply {

struct Options {
    std::string router;        // the router's address; empty: chosen as ChooseRouter does
    std::string sourceIp;      // the appliance's own address, for rules without "s_ip"
    int delay = 0;             // seconds to wait before each request
    bool debug = false;        // print every request of a local router
    bool dryRun = false;       // with debug on a local router: only login and logout reach it
    bool freeLibrary = true;   // end with TOVUPFFree, which also removes the progress file
};

// Applies the enabled rules of the router. Progress and the outcome are written to out as lines
// beginning "pf-apply: "; failures also go to the system log. Returns 0 when every enabled rule
// of the router was applied, 1 otherwise.
int Apply(const Options &options, FILE *out);

}  // namespace pfapply
