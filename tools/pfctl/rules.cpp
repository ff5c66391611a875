// pfctl rules: the port-forwarding rules of /etc/portforward/rule.conf.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>


#include "pfctl.h"

namespace pfctl {

namespace {

// One entry of a port list. A single port has first equal to last, so Span gives 1 for it; range
// records how the entry was written, which PortsPair compares as well.
struct PortItem {
    bool range = false;
    long first = 0;
    long last = 0;
};

// The limit of nine digits keeps std::stol from overflowing and the later cast to int exact: the
// largest text accepted is 999999999. Signs, blanks and the empty text are refused.
bool AllDigits(const std::string &text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// shown: the entry named when text is no number at all (a range's half may be empty).
bool ParsePort(const std::string &text, const char *option, const std::string &shown, long *port) {
    if (!AllDigits(text)) {
        Error("%s: \"%s\" is not a port number", option, shown.c_str());
        return false;
    }
    *port = std::stol(text);
    if (TOVUPFIsValidPortNo(static_cast<int>(*port)) != 1) {
        Error("%s: %s is not a port number (1 to 65535)", option, text.c_str());
        return false;
    }
    return true;
}

// Reads a port list into its entries and the text that is stored (blanks and empty entries
// dropped). False (reported) unless every number is a port and the library sees entries in it.
bool ParsePorts(const std::string &text, const char *option, std::vector<PortItem> *items, std::string *stored) {
    for (const std::string &raw : Split(text, ',')) {
        std::string entry = Trim(raw);
        if (entry.empty()) { continue; }
        PortItem item;
        auto dash = entry.find('-');
        if (dash == std::string::npos) {
            if (!ParsePort(entry, option, entry, &item.first)) { return false; }
            item.last = item.first;
        } else {
            item.range = true;
            if (!ParsePort(Trim(entry.substr(0, dash)), option, entry, &item.first) ||
                !ParsePort(Trim(entry.substr(dash + 1)), option, entry, &item.last)) {
                return false;
            }
            // Pages take a range as first-last; a reversed one reaches them as written.
            if (item.first > item.last) {
                Error("%s: range %s runs backwards; write it %ld-%ld", option, entry.c_str(), item.last, item.first);
                return false;
            }
        }
        items->push_back(item);
        if (!stored->empty()) { *stored += ','; }
        *stored += item.range ? std::to_string(item.first) + "-" + std::to_string(item.last) : std::to_string(item.first);
    }
    if (TOVUPFRulePortTypeGet(stored->c_str()) <= 0) {
        Error("%s: no port in \"%s\"", option, text.c_str());
        return false;
    }
    return true;
}

// Both ends count: 6881-6889 is 9 ports. ParsePorts has refused reversed ranges, so the result is
// at least 1.
long Span(const PortItem &item) { return item.last - item.first + 1; }

// The library pairs the two lists entry by entry and drops what is left over; a range goes
// with a range of the same length.
bool PortsPair(const std::vector<PortItem> &source, const std::vector<PortItem> &router) {
    if (source.size() != router.size()) {
        Error("--sport has %zu entries but --rport has %zu; they pair entry by entry", source.size(), router.size());
        return false;
    }
    for (std::size_t i = 0; i < source.size(); ++i) {
        // The range flag is compared too, because 80 and 80-80 both span 1 port yet do not pair.
        // 8000-8010 pairs with 9000-9010, as both are ranges of 11 ports.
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

// For the commands that change rules, hence the ending of the message. ListRules calls
// ReadSettings itself, since it has no change to report on.
bool ReadRuleList(Conf *rules) {
    std::string problem;
    if (!ReadSettings(kRuleFile, rules, &problem)) {
        Error("%s; nothing was changed", problem.c_str());
        return false;
    }
    return true;
}

// One more than the highest numeric id: 1, 2 and 7 give 8, and the gap is not filled. Once 7 is
// removed the next id is 3. Names that are not numbers are passed over, and an empty list gives 1.
std::string NextId(const HashNode *rules) {
    long highest = 0;
    for (const HashNode *r = rules; r != nullptr; r = r->pNext) {
        if (AllDigits(r->szName)) { highest = std::max(highest, std::stol(r->szName)); }
    }
    return std::to_string(highest + 1);
}

// Takes the complete list, not just the changed rule. The message relies on WriteSettings leaving
// the old file in place when it fails.
bool Write(const HashNode *rules) {
    std::string problem;
    if (!WriteSettings(kRuleFile, rules, &problem)) {
        Error("%s; nothing was changed", problem.c_str());
        return false;
    }
    return true;
}

int ListRules(const Args &args) {
    if (!args.operands.empty()) { return UsageError("rules list", "takes no argument"); }
    const std::string *router = args.Value("--router");
    Conf rules;
    std::string problem;
    if (!ReadSettings(kRuleFile, &rules, &problem)) { return Error("%s", problem.c_str()); }
    // The library's own choice: a rule without a router belongs to the default gateway.
    if (router != nullptr && rules) { rules.reset(TOVUPFRuleGetByIp(rules.get(), router->c_str())); }
    std::vector<std::vector<std::string>> rows = {{"ID", "STATE", "PROTO", "HOST", "PORTS", "ROUTER-PORTS", "ROUTER"}};
    for (const HashNode *r = rules.get(); r != nullptr; r = r->pNext) {
        auto value = [r](const char *key, const char *absent) {
            const char *v = tovu::Value(r, key);
            return std::string(v != nullptr && *v != '\0' ? v : absent);
        };
        std::string routerIp = value("r_ip", "(default gateway)");
        const char *enabled = tovu::Value(r, "enabled");
        bool on = enabled != nullptr && std::string(enabled) == "1";
        rows.push_back({r->szName, on ? "on" : "off", value("protocol name", "-"), value("s_ip", "(this machine)"),
                        value("s_port", "-"), value("r_port", "-"), routerIp});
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

    std::vector<PortItem> sourceItems;
    std::vector<PortItem> routerItems;
    std::string sourcePorts;
    std::string routerPorts;
    if (!ParsePorts(*sport, "--sport", &sourceItems, &sourcePorts)) { return kFailed; }
    if (!ParsePorts(rport != nullptr ? *rport : *sport, "--rport", &routerItems, &routerPorts)) { return kFailed; }
    if (!PortsPair(sourceItems, routerItems)) { return kFailed; }
    if (TOVUPFIsValidProto(proto->c_str()) != 1) {
        return Error("--proto: \"%s\" is not a protocol (tcp, udp or all)", proto->c_str());
    }
    if (ip != nullptr && !tovu::IsDottedIpv4(*ip)) { return Error("--ip: \"%s\" is not an IPv4 address", ip->c_str()); }
    if (ip != nullptr && !tovu::IsHostAddress(*ip)) {
        return Error("--ip: %s names no single host (this network, broadcast or multicast)", ip->c_str());
    }
    const std::string *ip6 = args.Value("--ip6");
    if (ip6 != nullptr && Lower(*ip6) != "auto") {
        in6_addr a{};
        if (inet_pton(AF_INET6, ip6->c_str(), &a) != 1) {
            return Error("--ip6: \"%s\" is not an IPv6 address (or auto)", ip6->c_str());
        }
    }
    if (args.Has("--ipv6-only") && ip6 == nullptr) { return UsageError("rules add", "--ipv6-only needs --ip6"); }
    if (router != nullptr && !tovu::IsDottedIpv4(*router)) { return Error("--router: \"%s\" is not an IPv4 address", router->c_str()); }
    std::string tied;
    if (!RouterOfNewRule(router, &tied)) { return kFailed; }

    Conf rules;
    if (!ReadRuleList(&rules)) { return kFailed; }
    std::string id = NextId(rules.get());
    HashNode *rule = TOVUPFHashNodeNew(nullptr, id.c_str());
    if (rule == nullptr) { return Error("out of memory"); }
    HashNode *head = rules.release();
    TOVUPFHashNodeAppend(&head, rule);
    rules.reset(head);
    std::vector<std::pair<const char *, std::string>> keys = {
        {"enabled", args.Has("--disabled") ? "0" : "1"}, {"s_port", sourcePorts}, {"r_port", routerPorts},
        {"protocol name", Lower(*proto)}};
    if (ip != nullptr) { keys.emplace_back("s_ip", *ip); }
    if (ip6 != nullptr) { keys.emplace_back("s_ip6", Lower(*ip6) == "auto" ? "auto" : *ip6); }
    if (args.Has("--ipv6-only")) { keys.emplace_back("ipv4", "0"); }
    if (!tied.empty()) { keys.emplace_back("r_ip", tied); }
    for (const auto &[key, value] : keys) {
        if (TLIBCSzHashSetValue(&rule->pHash, key, value.c_str()) != 0) { return Error("out of memory"); }
    }
    if (!Write(rules.get())) { return kFailed; }
    std::printf("added rule %s\n", id.c_str());
    return 0;
}

// remove, enable, disable: every id must name a rule, else nothing is written.
int Change(const Args &args, const std::string &what) {
    if (args.operands.empty()) { return UsageError("rules " + what, "needs the id of a rule"); }
    SettingsLock lock;
    if (!lock.held()) { return LockBusy(); }
    Conf rules;
    if (!ReadRuleList(&rules)) { return kFailed; }
    const std::vector<std::string> &ids = args.operands;
    for (const std::string &id : ids) {
        bool found = false;
        for (const HashNode *r = rules.get(); r != nullptr && !found; r = r->pNext) { found = id == r->szName; }
        if (!found) { return Error("no rule %s in %s", id.c_str(), kRuleFile); }
    }
    auto listed = [&ids](const HashNode *r) { return std::find(ids.begin(), ids.end(), r->szName) != ids.end(); };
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
    for (const std::string &id : ids) {
        std::printf("%s rule %s\n", what == "remove" ? "removed" : what == "enable" ? "enabled" : "disabled", id.c_str());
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

int CmdRulesRemove(const Args &args) { return Change(args, "remove"); }
int CmdRulesEnable(const Args &args) { return Change(args, "enable"); }
int CmdRulesDisable(const Args &args) { return Change(args, "disable"); }

}  // namespace pfctl
