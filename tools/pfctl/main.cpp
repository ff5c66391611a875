// pfctl: port forwarding on the gateway router, from the command line.
//
//   pfctl apply [ROUTER-IP]            apply the enabled rules to a router
//   pfctl rules list|add|remove|enable|disable
//   pfctl router show|set|remove|detect
//   pfctl mappings [ROUTER-IP], pfctl keep [ROUTER-IP]
//   pfctl models
//   pfctl db version|update|encipher|decipher|check
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pfctl.h"

namespace {

constexpr const char *kHelp =
    "usage: pfctl COMMAND [ARGS]\n"
    "\n"
    "Port forwarding on the gateway router, through its own web pages or by UPnP IGD, NAT-PMP\n"
    "or PCP.\n"
    "\n"
    "commands:\n"
    "  apply [ROUTER-IP]                 apply the enabled rules to a router\n"
    "  rules list|add|remove|enable|disable\n"
    "                                    the rules of /etc/portforward/rule.conf\n"
    "  router show|set|remove|detect     the routers of /etc/portforward/router.conf\n"
    "  models                            the router models of the installed database\n"
    "  mappings [ROUTER-IP] [--remove]   the router's port mappings (UPnP IGD, NAT-PMP, PCP)\n"
    "  keep [ROUTER-IP]                  renew our mappings and re-apply after a router restart\n"
    "  db version|update                 the installed router database and its update\n"
    "  db install DIR                    put model folders (plain or enciphered) into the database\n"    "  db publish DIR --key KEY.pem --version N [-o OUTDIR]\n"
    "                                    pack and sign a database release for the download server\n"
    "  db encipher|decipher FILE [-o OUT]\n"
    "                                    the cipher of router description and script files\n"
    "  db check DIR                      check router descriptions and scripts, each model's problems\n"
    "                                    by file and line\n"
    "  model draft RECORDING.har -o DIR  draft a router model from a browser's recording of a session\n"
    "\n"
    "  --verbose, -v                     (with any command) copy the library's log lines, which say\n"
    "                                    why something failed, to standard error\n"
    "\n"
    "Run 'pfctl COMMAND --help' for the options of a command.\n";

}  // namespace

namespace pfctl {
bool gVerbose = false;
}

int main(int argc, char **argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string w = argv[i];
        if (w == "--") {
            words.insert(words.end(), argv + i, argv + argc);
            break;
        }
        if (w == "--verbose" || w == "-v") {
            pfctl::gVerbose = true;
        } else {
            words.push_back(w);
        }
    }
    // The library logs the reasons of its failures but never opens the log: its lines carry
    // pfctl's name, and --verbose copies them where a person at a terminal (or without a system
    // log, as in a container) sees them.
    openlog("pfctl", LOG_PID | (pfctl::gVerbose ? LOG_PERROR : 0), LOG_USER);
    if (words.empty()) {
        std::fputs(kHelp, stderr);
        return pfctl::kUsage;
    }
    std::string command = words.front();
    words.erase(words.begin());
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (command == "apply") { return pfctl::CmdApply(words); }
    if (command == "rules") { return pfctl::CmdRules(words); }
    if (command == "router") { return pfctl::CmdRouter(words); }
    if (command == "models") { return pfctl::CmdModels(words); }
    if (command == "db") { return pfctl::CmdDb(words); }
    if (command == "mappings") { return pfctl::CmdMappings(words); }
    if (command == "keep") { return pfctl::CmdKeep(words); }
    if (command == "model") { return pfctl::CmdModel(words); }
    std::fprintf(stderr, "pfctl: unknown command '%s'\nTry 'pfctl --help'.\n", command.c_str());
    return pfctl::kUsage;
}
