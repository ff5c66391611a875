// pfctl rules: the port-forwarding rules of /etc/portforward/rule.conf. The command line takes
// ports strictly (digits, one comma between entries, nothing else), though the library reads a
// hand-written file more loosely: what pfctl writes, every reader reads alike.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "lib/internal/shown.h"
#include "pfctl.h"
#include "rules.h"

namespace pfctl {

namespace {

struct PortItem {
    bool range = false;
    long first = 0;
    long last = 0;
};

bool AllDigits(const std::string &text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool ParsePort(const std::string &text, const char *option, const std::string &entry, long *port) {
    if (!AllDigits(text)) {
        Error("%s: \"%s\" is not a port number: digits only, without blanks", option, tovu::Shown(entry).c_str());
        return false;
    }
    *port = std::stol(text);
    if (TOVUPFIsValidPortNo(static_cast<int>(*port)) != 1) {
        Error("%s: %s is not a port number (1 to 65535)", option, text.c_str());
        return false;
    }
    return true;
}

// Reads a port list into its entries: single ports and ranges low-high, one comma between
// entries. False (reported) for anything else, an empty entry or a blank included.
bool ParsePorts(const std::string &text, const char *option, std::vector<PortItem> *items) {
    if (text.empty()) {
        Error("%s: no port given", option);
        return false;
    }
    for (const std::string &entry : Split(text, ',')) {
        if (entry.empty()) {
            Error("%s: \"%s\" has an empty entry: write the ports with one comma between them", option,
                  tovu::Shown(text).c_str());
            return false;
        }
        PortItem item;
        auto dash = entry.find('-');
        if (dash == std::string::npos) {
            if (!ParsePort(entry, option, entry, &item.first)) { return false; }
            item.last = item.first;
        } else {
            item.range = true;
            if (!ParsePort(entry.substr(0, dash), option, entry, &item.first) ||
                !ParsePort(entry.substr(dash + 1), option, entry, &item.last)) {
                return false;
            }
            // Pages take a range as first-last; a reversed one reaches them as written.
            if (item.first > item.last) {
                Error("%s: range %s runs backwards; write it %ld-%ld", option, entry.c_str(), item.last, item.first);
                return false;
            }
        }
        items->push_back(item);
    }
    return true;
}

long Span(const PortItem &item) { return item.last - item.first + 1; }

// The library pairs the two lists entry by entry and drops what is left over; a range goes
// with a range of the same length.
bool PortsPair(const std::vector<PortItem> &source, const std::vector<PortItem> &router) {
    if (source.size() != router.size()) {
        Error("--sport has %zu entries but --rport has %zu; they pair entry by entry", source.size(), router.size());
        return false;
    }
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i].range != router[i].range || Span(source[i]) != Span(router[i])) {
            Error("entry %zu: --sport and --rport must both be single ports or ranges of the same length", i + 1);
            return false;
        }
    }
    return true;
}

bool ReadRouterList(Conf *routers) {
    std::string problem;
    if (!ReadSettings(kRouterFile, routers, &problem)) {
        Error("%s", problem.c_str());
        return false;
    }
    return true;
}

// The router a new rule is tied to, by the rule that picks a router everywhere. Empty *tied: the
// rule follows whichever router is the default gateway, as the library reads a rule without one.
bool RouterOfNewRule(const std::string *given, std::string *tied) {
    Conf routers;
    if (!ReadRouterList(&routers)) { return false; }
    if (given != nullptr) {
        if (FindSection(routers.get(), *given) != nullptr) {
            *tied = *given;
            return true;
        }
        Error("no router %s in %s; add it first with 'pfctl router set %s ...'", given->c_str(), kRouterFile,
              given->c_str());
        return false;
    }
    char chosen[64] = {};
    int how = TOVUPFRouterChoose(nullptr, chosen, sizeof chosen);
    if (how == TOVUPF_ROUTER_ONLY) {
        *tied = chosen;
        return true;
    }
    if (how == TOVUPF_ROUTER_GATEWAY) { return true; }
    Error("no --router given, %s and this machine has no default gateway for the rule to follow: name the "
          "router with --router ROUTER-IP",
          how == TOVUPF_ROUTER_AMBIGUOUS ? "several routers are set up" : "no router is set up");
    return false;
}

bool Write(const HashNode *rules) {
    std::string problem;
    if (!WriteSettings(kRuleFile, rules, &problem)) {
        Error("%s; nothing was changed", problem.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool ReadRuleList(Conf *rules) {
    std::string problem;
    if (!ReadSettings(kRuleFile, rules, &problem)) {
        Error("%s; nothing was changed", problem.c_str());
        return false;
    }
    return true;
}

const HashNode *FindRule(const HashNode *rules, const std::string &text) {
    for (const HashNode *r = rules; r != nullptr; r = r->pNext) {
        if (text == r->szName) { return r; }
    }
    for (const HashNode *r = rules; r != nullptr; r = r->pNext) {
        const char *name = tovu::Value(r, kNameKey);
        if (name != nullptr && strcasecmp(name, text.c_str()) == 0) { return r; }
    }
    return nullptr;
}

const HashNode *RuleTaking(const HashNode *rules, const std::string &text, const HashNode *except) {
    for (const HashNode *r = rules; r != nullptr; r = r->pNext) {
        const char *name = tovu::Value(r, kNameKey);
        if (r != except && (strcasecmp(r->szName, text.c_str()) == 0 ||
                            (name != nullptr && strcasecmp(name, text.c_str()) == 0))) {
            return r;
        }
    }
    return nullptr;
}

std::string NameProblem(const std::string &name) {
    if (name.empty()) { return "a name cannot be empty"; }
    if (name.size() > 64) { return "a name has at most 64 bytes"; }
    if (AllDigits(name)) { return "a name of digits alone would read as a rule id"; }
    if (name != Trim(name)) { return "a name cannot begin or end with a blank"; }
    if (tovu::Shown(name) != name || name.find('\\') != std::string::npos) {
        return "a name cannot hold control characters, a backslash or bytes that are not UTF-8";
    }
    return "";
}

std::string NextId(const HashNode *rules) {
    long highest = 0;
    for (const HashNode *r = rules; r != nullptr; r = r->pNext) {
        if (AllDigits(r->szName)) { highest = std::max(highest, std::stol(r->szName)); }
    }
    // A name may be a number of digits written by hand; never hand out an id that reads as one.
    while (RuleTaking(rules, std::to_string(highest + 1), nullptr) != nullptr) { ++highest; }
    return std::to_string(highest + 1);
}

std::string RuleLabel(const HashNode *rule) {
    const char *name = tovu::Value(rule, kNameKey);
    std::string label = tovu::Shown(rule->szName);
    return name != nullptr && *name != '\0' ? label + " (" + tovu::Shown(name) + ")" : label;
}

namespace {

int ListRules(const Args &args) {
    if (!args.operands.empty()) { return UsageError("rules list", "takes no argument"); }
    const std::string *router = args.Value("--router");
    Conf rules;
    std::string problem;
    if (!ReadSettings(kRuleFile, &rules, &problem)) { return Error("%s", problem.c_str()); }
    // The library's own choice: a rule without a router belongs to the default gateway.
    if (router != nullptr && rules) { rules.reset(TOVUPFRuleGetByIp(rules.get(), router->c_str())); }
    std::vector<std::vector<std::string>> rows = {
        {"ID", "NAME", "STATE", "PROTO", "HOST", "PORTS", "ROUTER-PORTS", "ROUTER"}};
    for (const HashNode *r = rules.get(); r != nullptr; r = r->pNext) {
        // A hand-written file may hold anything a terminal would obey.
        auto value = [r](const char *key, const char *absent) {
            const char *v = tovu::Value(r, key);
            return v != nullptr && *v != '\0' ? tovu::Shown(v) : std::string(absent);
        };
        std::string routerIp = value("r_ip", "(default gateway)");
        const char *enabled = tovu::Value(r, "enabled");
        bool on = enabled != nullptr && std::string(enabled) == "1";
        rows.push_back({tovu::Shown(r->szName), value(kNameKey, "-"), on ? "on" : "off", value("protocol name", "-"),
                        value("s_ip", "(this machine)"), value("s_port", "-"), value("r_port", "-"), routerIp});
    }
    if (rows.size() == 1) {
        std::printf("no rules\n");
        return 0;
    }
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto &row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) { widths[i] = std::max(widths[i], row[i].size()); }
    }
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) { line += std::string(widths[i] - row[i].size() + 2, ' '); }
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

int Add(const Args &args) {
    if (!args.operands.empty()) { return UsageError("rules add", "takes options only"); }
    const std::string *sport = args.Value("--sport");
    const std::string *proto = args.Value("--proto");
    if (sport == nullptr) { return UsageError("rules add", "needs --sport"); }
    if (proto == nullptr) { return UsageError("rules add", "needs --proto"); }
    const std::string *rport = args.Value("--rport");
    const std::string *ip = args.Value("--ip");
    const std::string *router = args.Value("--router");
    const std::string *name = args.Value("--name");

    std::vector<PortItem> sourceItems;
    std::vector<PortItem> routerItems;
    const std::string &routerPorts = rport != nullptr ? *rport : *sport;
    if (!ParsePorts(*sport, "--sport", &sourceItems)) { return kFailed; }
    if (!ParsePorts(routerPorts, "--rport", &routerItems)) { return kFailed; }
    if (!PortsPair(sourceItems, routerItems)) { return kFailed; }
    if (TOVUPFIsValidProto(proto->c_str()) != 1) {
        return Error("--proto: \"%s\" is not a protocol (tcp, udp or all)", tovu::Shown(*proto).c_str());
    }
    if (ip != nullptr && !tovu::IsDottedIpv4(*ip)) { return Error("--ip: \"%s\" is not an IPv4 address", tovu::Shown(*ip).c_str()); }
    if (router != nullptr && !tovu::IsDottedIpv4(*router)) {
        return Error("--router: \"%s\" is not an IPv4 address", tovu::Shown(*router).c_str());
    }
    if (name != nullptr) {
        if (std::string why = NameProblem(*name); !why.empty()) { return Error("--name: \"%s\": %s", tovu::Shown(*name).c_str(), why.c_str()); }
    }
    if (ip != nullptr && !tovu::IsHostAddress(*ip)) {
        return Error("--ip: %s names no single host (this network, broadcast or multicast)", tovu::Shown(*ip).c_str());
    }
    const std::string *ip6 = args.Value("--ip6");
    if (ip6 != nullptr && Lower(*ip6) != "auto") {
        in6_addr a{};
        if (inet_pton(AF_INET6, ip6->c_str(), &a) != 1) {
            return Error("--ip6: \"%s\" is not an IPv6 address (or auto)", tovu::Shown(*ip6).c_str());
        }
    }
    if (args.Has("--ipv6-only") && ip6 == nullptr) { return UsageError("rules add", "--ipv6-only needs --ip6"); }
    std::string tied;
    if (!RouterOfNewRule(router, &tied)) { return kFailed; }

    Conf rules;
    if (!ReadRuleList(&rules)) { return kFailed; }
    if (name != nullptr) {
        if (const HashNode *taken = RuleTaking(rules.get(), *name, nullptr)) {
            return Error("--name: \"%s\" is taken by rule %s; nothing was changed", tovu::Shown(*name).c_str(),
                         RuleLabel(taken).c_str());
        }
    }
    std::string id = NextId(rules.get());
    HashNode *rule = TOVUPFHashNodeNew(nullptr, id.c_str());
    if (rule == nullptr) { return Error("out of memory"); }
    HashNode *head = rules.release();
    TOVUPFHashNodeAppend(&head, rule);
    rules.reset(head);
    std::vector<std::pair<const char *, std::string>> keys = {
        {"enabled", args.Has("--disabled") ? "0" : "1"}, {"s_port", *sport}, {"r_port", routerPorts},
        {"protocol name", Lower(*proto)}};
    if (name != nullptr) { keys.emplace_back(kNameKey, *name); }
    if (ip != nullptr) { keys.emplace_back("s_ip", *ip); }
    if (ip6 != nullptr) { keys.emplace_back("s_ip6", Lower(*ip6) == "auto" ? "auto" : *ip6); }
    if (args.Has("--ipv6-only")) { keys.emplace_back("ipv4", "0"); }
    if (!tied.empty()) { keys.emplace_back("r_ip", tied); }
    for (const auto &[key, value] : keys) {
        if (TLIBCSzHashSetValue(&rule->pHash, key, value.c_str()) != 0) { return Error("out of memory"); }
    }
    if (!Write(rules.get())) { return kFailed; }
    std::printf("added rule %s\n", RuleLabel(rule).c_str());
    return 0;
}

// A rule's name changes; its id, which marks what the router holds for it, stays.
int Rename(const Args &args) {
    if (args.operands.size() != 2) { return UsageError("rules rename", "needs a rule (its id or name) and its new name"); }
    const std::string &which = args.operands[0];
    const std::string &name = args.operands[1];
    if (std::string why = NameProblem(name); !why.empty()) { return Error("\"%s\": %s", tovu::Shown(name).c_str(), why.c_str()); }
    SettingsLock lock;
    if (!lock.held()) { return LockBusy(); }
    Conf rules;
    if (!ReadRuleList(&rules)) { return kFailed; }
    auto *rule = const_cast<HashNode *>(FindRule(rules.get(), which));
    if (rule == nullptr) { return Error("no rule %s in %s", tovu::Shown(which).c_str(), kRuleFile); }
    if (const HashNode *taken = RuleTaking(rules.get(), name, rule)) {
        return Error("\"%s\" is taken by rule %s; nothing was changed", tovu::Shown(name).c_str(), RuleLabel(taken).c_str());
    }
    std::string before = RuleLabel(rule);
    if (TLIBCSzHashSetValue(&rule->pHash, kNameKey, name.c_str()) != 0) { return Error("out of memory"); }
    if (!Write(rules.get())) { return kFailed; }
    std::printf("rule %s is now called %s\n", before.c_str(), tovu::Shown(name).c_str());
    return 0;
}

// remove, enable, disable: every id must name a rule, else nothing is written.
int Change(const Args &args, const std::string &what) {
    if (args.operands.empty()) { return UsageError("rules " + what, "needs the id or name of a rule"); }
    SettingsLock lock;
    if (!lock.held()) { return LockBusy(); }
    Conf rules;
    if (!ReadRuleList(&rules)) { return kFailed; }
    std::set<const HashNode *> chosen;
    std::vector<std::string> labels;
    for (const std::string &text : args.operands) {
        const HashNode *r = FindRule(rules.get(), text);
        if (r == nullptr) { return Error("no rule %s in %s; nothing was changed", tovu::Shown(text).c_str(), kRuleFile); }
        if (chosen.insert(r).second) { labels.push_back(RuleLabel(r)); }
    }
    auto listed = [&chosen](const HashNode *r) { return chosen.count(r) != 0; };
    if (what == "remove") {
        HashNode *head = rules.release();
        for (HashNode **link = &head; *link != nullptr;) {
            HashNode *r = *link;
            if (!listed(r)) {
                link = &r->pNext;
                continue;
            }
            *link = r->pNext;
            r->pNext = nullptr;
            TOVUPFConfFree(r);
        }
        rules.reset(head);
    } else {
        for (HashNode *r = rules.get(); r != nullptr; r = r->pNext) {
            if (listed(r) && TLIBCSzHashSetValue(&r->pHash, "enabled", what == "enable" ? "1" : "0") != 0) {
                return Error("out of memory");
            }
        }
    }
    if (!Write(rules.get())) { return kFailed; }
    for (const std::string &label : labels) {
        std::printf("%s rule %s\n", what == "remove" ? "removed" : what == "enable" ? "enabled" : "disabled", label.c_str());
    }
    return 0;
}

}  // namespace

int CmdRulesList(const Args &args) { return ListRules(args); }

int CmdRulesAdd(const Args &args) {
    SettingsLock lock;
    if (!lock.held()) { return LockBusy(); }
    return Add(args);
}

int CmdRulesRename(const Args &args) { return Rename(args); }
int CmdRulesRemove(const Args &args) { return Change(args, "remove"); }
int CmdRulesEnable(const Args &args) { return Change(args, "enable"); }
int CmdRulesDisable(const Args &args) { return Change(args, "disable"); }

}  // namespace pfctl
