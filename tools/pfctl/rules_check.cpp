// pfctl rules check: every line of rule.conf that a rewrite would not keep, every rule the apply
// would refuse and why, each by FILE:LINE. --fix repairs what the library's own reading shows the
// meaning of (a key given twice, a rule given twice, lines it passes over), keeping rule.conf.bak.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "lib/internal/shown.h"
#include "lib/rule_check.h"
#include "pfctl.h"
#include "rules.h"
#include "settings_lines.h"

namespace pfctl {

namespace {

bool ReadRaw(std::string *content, std::string *problem) {
    content->clear();
    return (access(kRuleFile, F_OK) != 0 && errno == ENOENT) || ReadWhole(kRuleFile, content, problem);
}

bool SamePairs(const SettingsSection &a, const SettingsSection &b) {
    if (a.pairs.size() != b.pairs.size()) { return false; }
    std::map<std::string, std::string> left;
    for (const auto &[k, v] : a.pairs) { left[Lower(k)] = v; }
    for (const auto &[k, v] : b.pairs) {
        auto it = left.find(Lower(k));
        if (it == left.end() || it->second != v) { return false; }
    }
    return true;
}

// Appends a node named id with the pairs given; false when out of memory.
bool Append(Conf *list, const std::string &id, const std::vector<std::pair<std::string, std::string>> &pairs) {
    HashNode *node = TOVUPFHashNodeNew(nullptr, id.c_str());
    if (node == nullptr) { return false; }
    HashNode *head = list->release();
    TOVUPFHashNodeAppend(&head, node);
    list->reset(head);
    for (const auto &[k, v] : pairs) {
        if (TLIBCSzHashSetValue(&node->pHash, k.c_str(), v.c_str()) != 0) { return false; }
    }
    return true;
}

// The file as the library reads it, repaired: a rule given twice is dropped when it is the same
// rule again, else it becomes a rule of its own under the next free id, in its place; *said
// tells each such change. Sections without keys go, as the library passes them over.
bool Repaired(const SettingsLines &lines, Conf *out, std::vector<std::string> *said) {
    // Every id and name the file holds, so that no new id takes one.
    Conf taken;
    std::map<std::string, const SettingsSection *> first;
    for (const SettingsSection &s : lines.sections) {
        if (!s.repeated && !Append(&taken, s.name, s.pairs)) { return false; }
        if (!s.repeated) { first.emplace(Lower(s.name), &s); }
    }
    Conf owned;
    for (const SettingsSection &s : lines.sections) {
        if (s.pairs.empty()) { continue; }
        std::string id = s.name;
        if (s.repeated) {
            const SettingsSection &original = *first.at(Lower(s.name));
            if (SamePairs(original, s)) {
                said->push_back("line " + std::to_string(s.line) + ": rule " + tovu::Shown(s.name) +
                                " again, the same: dropped");
                continue;
            }
            id = NextId(taken.get());
            if (!Append(&taken, id, {})) { return false; }
            said->push_back("line " + std::to_string(s.line) + ": rule " + tovu::Shown(s.name) +
                            " again, with other keys: now rule " + id);
        }
        if (!Append(&owned, id, s.pairs)) { return false; }
    }
    *out = std::move(owned);
    return true;
}

// A rule the apply would refuse, by the one reading of a rule both ways share, and the rules of one
// router that ask for the same outside port (the later one is refused); each problem once, by the
// line of its rule's header. Rules given twice count by their first section, as they are read.
std::vector<LineProblem> RuleProblems(const SettingsLines &lines) {
    std::vector<LineProblem> out;
    Conf all;
    std::map<std::string, int> lineOf;  // lower-cased id to its header's line
    for (const SettingsSection &s : lines.sections) {
        if (s.repeated || s.pairs.empty()) { continue; }
        if (!Append(&all, s.name, s.pairs)) { return out; }
        lineOf.emplace(Lower(s.name), s.line);
    }
    auto problem = [&](const HashNode *rule, const std::string &why) {
        out.push_back({lineOf[Lower(rule->szName)], "rule " + tovu::Shown(rule->szName) + ": " + why, false});
    };
    std::map<std::string, const HashNode *> names;
    for (const HashNode *r = all.get(); r != nullptr; r = r->pNext) {
        // The host's own address stands in for a rule without one: only the rule's values count.
        tovu::RuleAsk ask;
        std::string why;
        if (!tovu::ReadRule(r, "192.0.2.1", &ask, &why)) { problem(r, why); }
        if (const char *name = tovu::Value(r, kNameKey)) {
            auto [first, fresh] = names.emplace(Lower(name), r);
            if (!fresh) {
                problem(r, "its name \"" + tovu::Shown(name) + "\" is rule " + tovu::Shown(first->second->szName) +
                               "'s too; 'pfctl rules rename' gives it another");
            }
        }
    }
    // Per router, as the library picks a router's rules: by r_ip, and the rest to the default
    // gateway (one router whatever its address).
    std::vector<Conf> routers;
    std::map<std::string, bool> seen;
    bool gatewayNamed = false;
    for (const HashNode *r = all.get(); r != nullptr; r = r->pNext) {
        const char *ip = tovu::Value(r, "r_ip");
        if (ip == nullptr || !seen.emplace(ip, true).second) { continue; }
        routers.emplace_back(TOVUPFRuleGetByIp(all.get(), ip));
        for (const HashNode *m = routers.back().get(); m != nullptr; m = m->pNext) {
            gatewayNamed = gatewayNamed || tovu::Value(m, "r_ip") == nullptr;
        }
    }
    if (!gatewayNamed) {
        Conf rest;
        for (const HashNode *r = all.get(); r != nullptr; r = r->pNext) {
            if (tovu::Value(r, "r_ip") != nullptr) { continue; }
            HashNode *head = rest.release();
            TOVUPFHashNodeAppend(&head, TOVUPFHashNodeNew(r, nullptr));
            rest.reset(head);
        }
        routers.push_back(std::move(rest));
    }
    for (const Conf &router : routers) {
        tovu::OutsidePorts outside;
        for (const HashNode *r = router.get(); r != nullptr; r = r->pNext) {
            const char *enabled = tovu::Value(r, "enabled");
            const char *v4 = tovu::Value(r, "ipv4");
            tovu::RuleAsk ask;
            std::string why;
            // A rule for IPv6 alone opens its inside ports as pinholes and takes no outside port.
            if (enabled == nullptr || std::string(enabled) != "1" || (v4 != nullptr && std::string(v4) == "0") ||
                !tovu::ReadRule(r, "192.0.2.1", &ask, &why)) {
                continue;
            }
            if (!outside.Take(ask, r->szName, &why)) { problem(r, why + "; the apply refuses this one"); }
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const LineProblem &a, const LineProblem &b) { return a.line < b.line; });
    return out;
}

int Check(const Args &args) {
    if (!args.operands.empty()) { return UsageError("rules check", "takes no argument"); }
    const bool fix = args.Has("--fix");
    SettingsLock lock;
    if (!lock.held()) { return LockBusy(); }
    std::string content, problem;
    if (!ReadRaw(&content, &problem)) { return Error("%s", problem.c_str()); }
    SettingsLines lines = ReadSettingsLines(content);
    int fixable = 0;
    for (const LineProblem &p : lines.problems) { fixable += p.fixable ? 1 : 0; }
    const int unfixable = static_cast<int>(lines.problems.size()) - fixable;

    if (fix && fixable > 0 && unfixable == 0) {
        Conf repaired;
        std::vector<std::string> said;
        if (!Repaired(lines, &repaired, &said)) { return Error("out of memory"); }
        if (!WriteSettings(kRuleFile, repaired.get(), &problem, true)) {
            return Error("%s; nothing was changed", problem.c_str());
        }
        for (const LineProblem &p : lines.problems) { std::printf("fixed %s\n", Located(kRuleFile, p).c_str()); }
        for (const std::string &s : said) { std::printf("  %s\n", s.c_str()); }
        std::printf("%s repaired; the file as it was is %s.bak\n", kRuleFile, kRuleFile);
        if (!ReadRaw(&content, &problem)) { return Error("%s", problem.c_str()); }
        lines = ReadSettingsLines(content);
    }
    int problems = 0;
    for (const LineProblem &p : lines.problems) {
        std::printf("%s%s\n", Located(kRuleFile, p).c_str(), p.fixable && !fix ? " (--fix repairs it)" : "");
        ++problems;
    }
    for (const LineProblem &p : RuleProblems(lines)) {
        std::printf("%s\n", Located(kRuleFile, p).c_str());
        ++problems;
    }
    int rules = 0;
    for (const SettingsSection &s : lines.sections) { rules += s.repeated ? 0 : 1; }
    if (fix && fixable > 0 && unfixable > 0) {
        std::printf("nothing was fixed: mend the lines that --fix cannot by hand first, as the whole file is "
                    "rewritten\n");
    }
    std::printf("%d rule%s checked, %d problem%s\n", rules, rules == 1 ? "" : "s", problems, problems == 1 ? "" : "s");
    return problems > 0 ? kFailed : 0;
}

}  // namespace

int CmdRulesCheck(const Args &args) { return Check(args); }

}  // namespace pfctl
