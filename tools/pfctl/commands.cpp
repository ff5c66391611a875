// The table of pfctl's verbs. A verb's options and its help sit in one row, so that what it
// takes and what it says it takes cannot drift apart.
#include "commands.h"

namespace pfctl {

namespace {

constexpr const char *kApplyHelp =
    "Applies the enabled rules of a router: checks them, logs in, clears the router's old entries,\n"
    "adds one entry per job of the rules, reads the router's table back where its model says how,\n"
    "logs out, and tells per rule what the router now holds. Where the model reads the router's\n"
    "table and removes single entries, the table is read first and only what changed is sent:\n"
    "entries of ours no rule asks for are removed, missing ones added, all else left alone.\n"
    "ROUTER-IP defaults to the only router of /etc/portforward/router.conf, or else to the\n"
    "default gateway.\n"
    "\n"
    "  --src-ip ADDR    this machine's address, for rules without a host (default: the address\n"
    "                   this machine reaches the router from)\n"
    "  --delay SECONDS  pause before each request to the router, in whole seconds (0 to 9999)\n"
    "  --debug          print the requests sent to a local router (password masked)\n"
    "  --dry-run        change nothing; print the requests a run would send (password masked);\n"
    "                   a model that reads its table logs in and reads it to find them\n"
    "  --json           print each step of the run, then each rule's outcome and the result, as\n"
    "                   one JSON object a line (README.md, \"pfctl apply --json\", lists the fields)\n"
    "\n"
    "Exit status: 0 every enabled rule applied and confirmed; 3 every rule sent, but the router\n"
    "showed nothing that confirms some of them; 1 failed (a rule refused or invalid, or the run\n"
    "stopped); 2 bad command line.\n";

constexpr const char *kRulesListHelp =
    "Lists the rules of /etc/portforward/rule.conf: id, on or off, protocol, host, the host's\n"
    "ports, the router's ports and the router.\n"
    "\n"
    "  --router ROUTER-IP  only the rules of that router (a rule that names none belongs to the\n"
    "                      default gateway)\n";

constexpr const char *kRulesAddHelp =
    "Adds a rule to /etc/portforward/rule.conf under the next free id. A rule forwards the\n"
    "router's ports (--rport) to the ports of a host of the local network (--sport, --ip).\n"
    "\n"
    "  --sport PORTS       ports of the host: single ports and ranges, as 80,443,6881-6889\n"
    "  --rport PORTS       the router's ports, paired entry by entry with --sport (default: the same)\n"
    "  --proto PROTO       tcp, udp or all\n"
    "  --ip HOST-IP        the host that receives the traffic (default: this machine)\n"
    "  --ip6 ADDR|auto     also open the host's ports on this IPv6 address (a pinhole, by UPnP IGD\n"
    "                      or PCP); auto: this appliance's stable global address at each apply\n"
    "  --ipv6-only         the rule is for IPv6 alone (with --ip6): nothing is mapped on IPv4\n"
    "  --router ROUTER-IP  the router of the rule, as set with 'pfctl router set' (default: the\n"
    "                      only router set up; with several, whichever is the default gateway)\n"
    "  --name NAME         a name to call the rule by, beside its id (not taken by another rule)\n"
    "  --disabled          add the rule switched off\n"
    "\n"
    "Ports are digits, ranges low-high, with one comma between entries and no blanks.\n";

constexpr const char *kRulesRenameHelp =
    "Gives the rule (by its id or its name) a new name that no other rule has. Its id stays, since\n"
    "the id marks what the router holds for the rule.\n";

constexpr const char *kRulesRemoveHelp =
    "Removes the rules given by id or name ('pfctl rules list' shows them). When one names no\n"
    "rule, nothing is removed.\n";

constexpr const char *kRulesEnableHelp =
    "Switches the rules given by id or name on: the next apply sends them. When one names no\n"
    "rule, nothing is changed.\n";

constexpr const char *kRulesDisableHelp =
    "Switches the rules given by id or name off: the next apply leaves them out. When one names\n"
    "no rule, nothing is changed.\n";

constexpr const char *kRulesCheckHelp =
    "Checks /etc/portforward/rule.conf as the library reads it, each problem by file and line:\n"
    "lines it passes over, keys and rules given twice, names no section header can hold, and each\n"
    "rule the apply would refuse, with why (ports, host, protocol, an outside port that another\n"
    "rule of the router asks for too, a name given twice). Exit status 0 when there is none.\n"
    "\n"
    "  --fix   repair what the library's own reading shows the meaning of: lines it passes over\n"
    "          go, a key given twice keeps its last value, a rule given twice goes when it is the\n"
    "          same again, else it gets the next free id. The file as it was is kept as\n"
    "          rule.conf.bak. Nothing is changed while a line is left that --fix cannot repair.\n";

constexpr const char *kRouterShowHelp =
    "Shows the routers of /etc/portforward/router.conf, or the one given, with their settings. The\n"
    "password is never printed, only whether one is set and deciphers on this machine.\n";

constexpr const char *kRouterSetHelp =
    "Adds the router to /etc/portforward/router.conf, or changes the settings given. The file it\n"
    "replaces is kept as router.conf.bak.\n"
    "\n"
    "  --brand, --model, --version  the router's entry in the router database ('pfctl models')\n"
    "  --local                      use the local router description instead\n"
    "  --method METHOD              how the router is reached: web (its pages; the default with a\n"
    "                               model), upnp, natpmp, pcp, or auto (the default without a\n"
    "                               model: the IGD, then PCP, then NAT-PMP, else the local router\n"
    "                               description)\n"
    "  --upnp-url URL               the IGD's description address instead of a search (\"\": search)\n"
    "  --lease SECONDS              lifetime asked for each protocol mapping\n"
    "  --conn-type TYPE             scheme of the router's pages (new routers: http)\n"
    "  --conn-port PORT             port of the router's pages (new routers: 80, or 443 for https)\n"
    "  --user NAME                  administration account to log in with\n"
    "  --password                   ask for the account's password (without echo)\n"
    "  --password-stdin             read the password from the first line of standard input\n"
    "  --default-account            log in with the account the router description gives\n"
    "  --force                      save a brand, model and version the installed database lacks\n";

constexpr const char *kRouterRemoveHelp =
    "Drops the router from /etc/portforward/router.conf and names the rules that still lead to it\n"
    "(they stay). The file it replaces is kept as router.conf.bak.\n";

constexpr const char *kRouterDetectHelp =
    "Shows what the router answers: its UPnP IGD (name, model, external address), NAT-PMP and\n"
    "PCP (external address), its web server (the first page's title), and the models of the\n"
    "router database that might fit. ROUTER-IP defaults to the default gateway.\n";

constexpr const char *kModelsHelp =
    "Lists the router models of the installed router database, as \"brand: model\" for a\n"
    "model's default firmware and \"brand: model(version)\" for the others.\n";

constexpr const char *kMappingsHelp =
    "Lists the port mappings the router holds (UPnP IGD: every host's; NAT-PMP and PCP list\n"
    "nothing, so only ours as they were granted). Ours are marked with '*'. ROUTER-IP defaults\n"
    "to the default gateway.\n"
    "\n"
    "  --remove   remove every mapping of ours from the router (never another host's)\n";

constexpr const char *kKeepHelp =
    "Runs in the foreground until stopped: renews our mappings at half their lifetime and, when\n"
    "the router has restarted and lost them, applies the router's rules again. While the router\n"
    "is away it retries with a growing wait (at most portmap_keep_max_backoff seconds). Each\n"
    "event is one line: in the system log (with --verbose on standard error as well), or, when\n"
    "systemd runs it (JOURNAL_STREAM), on standard error alone, which the journal reads.\n";

constexpr const char *kDbVersionHelp = "Prints the installed router database's version.\n";

constexpr const char *kDbUpdateHelp =
    "Fetches a newer router database from the download server: its signature and contents are\n"
    "checked and every model is loaded before it replaces the installed one in one step.\n"
    "\n"
    "  --allow-downgrade  also install an older version than the installed one\n";

constexpr const char *kDbInstallHelp =
    "Puts the model folders at or below DIR (laid out BRAND/MODEL/VERSION, each with router.des,\n"
    "router.tov and its helper scripts) into the installed database, enciphering the plain ones; a\n"
    "model without a \"generic\" file gets one naming the version installed. With no database\n"
    "version installed, version 0 is recorded (the next 'db update' replaces it). The result\n"
    "replaces the installed database in one step once every model in it loads, else nothing\n"
    "changes. Needs the appliance's pf_cipher_key in /etc.defaults/tovuinfo.conf.\n";

constexpr const char *kDbCheckHelp =
    "Checks the router.des and router.tov pairs at or below DIR (plain, or enciphered as\n"
    "installed): sections missing for the jobs the pages declare, module lines without a\n"
    "binding, malformed counters, unknown keys and variables (with the nearest known name),\n"
    "numbers read as the library reads them, values the library does not act on, and each\n"
    "model's \"generic\" file. Prints FILE:LINE: PROBLEM per problem and ends with \"N models\n"
    "checked, no problems\" (or the count of problems). See docs/router-database.md for what a\n"
    "model may say.\n"
    "\n"
    "Exit status: 0 clean, 1 problems found, 2 DIR cannot be checked.\n";

constexpr const char *kDbEncipherHelp =
    "Enciphers a router description or script (router.des, router.tov) the way the database\n"
    "holds them. The result goes to OUT, or to standard output (never to a terminal). Needs the\n"
    "appliance's pf_cipher_key in /etc.defaults/tovuinfo.conf.\n"
    "\n"
    "  -o, --output OUT  where the result goes\n";

constexpr const char *kDbDecipherHelp =
    "Reads an enciphered router description or script back as plain text, to OUT or to standard\n"
    "output. Needs the appliance's pf_cipher_key in /etc.defaults/tovuinfo.conf.\n"
    "\n"
    "  -o, --output OUT  where the result goes\n";

constexpr const char *kDbBuildHelp =
    "Writes the model folders at or below SRCDIR (laid out BRAND/MODEL/VERSION, plain or\n"
    "enciphered) into OUTDIR as the database holds them: router.des and router.tov enciphered, a\n"
    "version's helper scripts and each model's \"generic\" file as they are. Every source is read\n"
    "and checked before anything is written, and each file of OUTDIR is replaced whole. OUTDIR is\n"
    "what 'db publish' packs as routerdb/; 'db install' puts models into this machine's database\n"
    "instead. Needs the appliance's pf_cipher_key in /etc.defaults/tovuinfo.conf.\n";

constexpr const char *kDbPublishHelp =
    "Packs DIR (routerdb/, routersdk_version, router_upnp.db) with version N into routerdb2.tgz,\n"
    "signs it with the Ed25519 key KEY.pem into routerdb2.tgz.sig, and writes routerdb_version,\n"
    "all in OUTDIR.\n"
    "\n"
    "  --key KEY.pem        the signing key (PEM)\n"
    "  --version N          the version the release is offered as, a whole number above 0\n"
    "  -o, --output OUTDIR  where the three files go (default: the current folder)\n";

constexpr const char *kModelDraftHelp =
    "Drafts a router model from a browser's recording (HAR 1.2: the developer tools' \"Save all as\n"
    "HAR\", with \"Preserve log\" on and not sanitized) of one session: log in, add one forward with\n"
    "the sample values, look at the forwarding table, delete the forward, log out. Writes\n"
    "DIR/B/M/V/router.des and router.tov and DIR/B/M/generic, then prints every note the draft\n"
    "holds as FILE:LINE (what the recording could not tell) and what the recording lacks.\n"
    "\n"
    "The sample values are those the session used; the defaults are the guide's:\n"
    "  --host IP          the forward's host                   (192.168.1.234)\n"
    "  --router-port N    the router's (outside) port           (47011)\n"
    "  --host-port N      the host's port                       (47012)\n"
    "  --protocol P       tcp, udp or all                       (tcp)\n"
    "  --name TEXT        the forward's name or description     (pfdraft)\n"
    "  --user NAME        the router account's user name\n"
    "  --password-stdin   the router's password, from the first line of standard input: it finds\n"
    "                     the login field that carries it, as typed or as a digest. It is never\n"
    "                     written to the draft and never printed.\n"
    "  --values FILE      the same as lines key=value (brand, model, version, user, password,\n"
    "                     host, router port, host port, protocol, name); options given win\n"
    "  --force            replace a draft already in the version folder\n"
    "\n"
    "Recordings larger than model_draft_max_bytes of /etc.defaults/tovuinfo.conf (64 MiB) are\n"
    "refused. Exit status: 0 drafted, 3 drafted but the recording lacks a step (listed), 1 refused,\n"
    "2 bad command line.\n";

constexpr const char *kModelGroupHelp =
    "Tools for router database authors beside the database itself: drafting a model from a\n"
    "browser's recording of a session with the router.\n";

constexpr const char *kRulesGroupHelp =
    "The rules of /etc/portforward/rule.conf. A rule forwards the router's ports to the ports of a\n"
    "host of the local network. Rule ids are numbers given on add; a rule may have a name too\n"
    "(--name, rename), and commands take either; list shows both. Each change keeps the file it\n"
    "replaces as rule.conf.bak.\n";

constexpr const char *kRouterGroupHelp =
    "The routers of /etc/portforward/router.conf, one per address. show never prints the\n"
    "password. set adds a router or changes the options given; remove drops a router (its\n"
    "rules stay). Each change keeps the file it replaces as router.conf.bak.\n";

constexpr const char *kDbGroupHelp =
    "The installed router database and its update, and the tools of router database authors: the\n"
    "checker, the file cipher of descriptions and scripts, and building and publishing a release.\n";

constexpr const char *kReachHelp =
    "Asks the check service named by portmap_reach_service (/etc.defaults/tovuinfo.conf; none by\n"
    "default) to connect back to this appliance's outside address on each enabled rule's router\n"
    "ports, with a one-time token, and says of each rule: reachable, forwarded but nothing\n"
    "listening, not reachable, or unknown. Where nothing listens on a rule's inside port, pfctl\n"
    "listens there itself meanwhile (TCP, and UDP echoing the token). The service connects only to\n"
    "the address that asked. Exit status: 0 every rule reachable, 1 one is not, 5 unknown (the\n"
    "service away or busy, UDP with another program on the port), 6 no service set.\n";

const OptionSpec kOutput{"-o", true, "--output"};

}  // namespace

const std::vector<Verb> &Verbs() {
    static const std::vector<Verb> verbs = {
        {"apply", {{"--src-ip", true}, {"--delay", true}, {"--debug", false}, {"--dry-run", false}, {"--json", false}},
         CmdApply, "[ROUTER-IP] [--src-ip ADDR] [--delay SECONDS] [--debug] [--dry-run] [--json]",
         "apply the enabled rules to a router", kApplyHelp},
        {"rules list", {{"--router", true}}, CmdRulesList, "[--router ROUTER-IP]", "list the rules", kRulesListHelp},
        {"rules add",
         {{"--sport", true}, {"--rport", true}, {"--proto", true}, {"--ip", true}, {"--ip6", true}, {"--ipv6-only", false},
          {"--router", true}, {"--name", true}, {"--disabled", false}},
         CmdRulesAdd,
         "--sport PORTS --proto tcp|udp|all [--rport PORTS] [--ip HOST-IP]\n[--ip6 ADDR|auto [--ipv6-only]] [--router ROUTER-IP] "
         "[--name NAME] [--disabled]",
         "add a rule", kRulesAddHelp},
        {"rules rename", {}, CmdRulesRename, "RULE NAME", "give a rule a new name (its id stays)", kRulesRenameHelp},
        {"rules remove", {}, CmdRulesRemove, "RULE...", "remove rules", kRulesRemoveHelp},
        {"rules enable", {}, CmdRulesEnable, "RULE...", "switch rules on", kRulesEnableHelp},
        {"rules disable", {}, CmdRulesDisable, "RULE...", "switch rules off", kRulesDisableHelp},
        {"rules check", {{"--fix", false}}, CmdRulesCheck, "[--fix]", "check rule.conf line by line, and repair it",
         kRulesCheckHelp},
        {"router show", {}, CmdRouterShow, "[ROUTER-IP]", "show the routers' settings (never the password)",
         kRouterShowHelp},
        {"router set",
         {{"--brand", true}, {"--model", true}, {"--version", true}, {"--local", false}, {"--method", true},
          {"--upnp-url", true}, {"--lease", true}, {"--conn-type", true}, {"--conn-port", true}, {"--user", true},
          {"--password", false}, {"--password-stdin", false}, {"--default-account", false}, {"--force", false}},
         CmdRouterSet,
         "ROUTER-IP [--brand B --model M --version V | --local]\n"
         "[--method web|upnp|natpmp|pcp|auto] [--upnp-url URL] [--lease SECONDS]\n"
         "[--conn-type http|https] [--conn-port PORT]\n"
         "[--user NAME] [--password | --password-stdin] [--default-account]\n"
         "[--force]",
         "add a router or change its settings", kRouterSetHelp},
        {"router remove", {}, CmdRouterRemove, "ROUTER-IP", "drop a router (its rules stay)", kRouterRemoveHelp},
        {"router detect", {}, CmdRouterDetect, "[ROUTER-IP]", "what the router answers, and models that might fit",
         kRouterDetectHelp},
        {"models", {}, CmdModels, "", "the router models of the installed database", kModelsHelp},
        {"mappings", {{"--remove", false}}, CmdMappings, "[ROUTER-IP] [--remove]",
         "the router's port mappings (UPnP IGD, NAT-PMP, PCP)", kMappingsHelp},
        {"keep", {}, CmdKeep, "[ROUTER-IP]", "renew our mappings and re-apply after a router restart", kKeepHelp},
        {"reach", {}, CmdReach, "[ROUTER-IP]", "whether the rules' ports are reached from outside (a check service)",
         kReachHelp},
        {"db version", {}, CmdDbVersion, "", "the installed router database's version", kDbVersionHelp},
        {"db update", {{"--allow-downgrade", false}}, CmdDbUpdate, "[--allow-downgrade]",
         "fetch and install a newer router database", kDbUpdateHelp},
        {"db install", {}, CmdDbInstall, "DIR", "put model folders (plain or enciphered) into the database",
         kDbInstallHelp},
        {"db check", {}, CmdDbCheck, "DIR", "check descriptions and scripts, each problem by file and line",
         kDbCheckHelp},
        {"db encipher", {kOutput}, CmdDbEncipher, "FILE [-o OUT]", "encipher a description or script", kDbEncipherHelp},
        {"db decipher", {kOutput}, CmdDbDecipher, "FILE [-o OUT]", "read an enciphered one back", kDbDecipherHelp},
        {"db build", {}, CmdDbBuild, "SRCDIR OUTDIR", "write model folders as the database holds them",
         kDbBuildHelp},
        {"db publish", {{"--key", true}, {"--version", true}, kOutput}, CmdDbPublish,
         "DIR --key KEY.pem --version N [-o OUTDIR]", "pack and sign a release for the download server",
         kDbPublishHelp},
        {"model draft",
         {kOutput, {"--brand", true}, {"--model", true}, {"--version", true}, {"--values", true}, {"--user", true},
          {"--host", true}, {"--router-port", true}, {"--host-port", true}, {"--protocol", true}, {"--name", true},
          {"--password-stdin", false}, {"--force", false}},
         CmdModelDraft,
         "RECORDING.har -o DIR --brand B --model M --version V\n"
         "[--values FILE] [--password-stdin] [--user NAME] [--host IP]\n"
         "[--router-port N] [--host-port N] [--protocol tcp|udp|all] [--name TEXT] [--force]",
         "draft a router model from a browser's recording of a session", kModelDraftHelp},
    };
    return verbs;
}

const std::vector<Group> &Groups() {
    static const std::vector<Group> groups = {
        {"rules", kRulesGroupHelp}, {"router", kRouterGroupHelp}, {"db", kDbGroupHelp}, {"model", kModelGroupHelp}};
    return groups;
}

}  // namespace pfctl
