// Applies the port-forwarding rules of /etc/portforward/rule.conf to one router of
// /etc/portforward/router.conf, printing its progress.
//
//   pf-apply [--router ADDR] [--src-ip ADDR] [--delay SECONDS] [--debug] [--dry-run]
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apply_road.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: pf-apply [--router ADDR] [--src-ip ADDR] [--delay SECONDS] [--debug] [--dry-run]\n"
                 "  --router ADDR    the router's section in /etc/portforward/router.conf (default: the only\n"
                 "                   router, else the default gateway)\n"
                 "  --src-ip ADDR    this machine's address, for rules without s_ip\n"
                 "  --delay SECONDS  pause before each request\n"
                 "  --debug          print the requests sent to a local router (password masked)\n"
                 "  --dry-run        with --debug: send a local router only the login and logout\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    pfapply::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--router" && hasValue) {
            options.router = argv[++i];
        } else if (arg == "--src-ip" && hasValue) {
            options.sourceIp = argv[++i];
        } else if (arg == "--delay" && hasValue) {
            options.delay = std::atoi(argv[++i]);
        } else if (arg == "--debug") {
            options.debug = true;
        } else if (arg == "--dry-run") {
            options.dryRun = true;
        } else {
            return Usage();
        }
    }
    openlog("pf-apply", LOG_PID, LOG_USER);
    return pfapply::Apply(options, stdout);
}
