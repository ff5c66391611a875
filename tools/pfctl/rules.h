// The rules as pfctl names them: by id, the section's name, which marks what the router holds
// for the rule (so it never changes), or by the name given with --name, kept under the key
// "name" that the library carries along unchanged.
#pragma once

#include <string>

#include "pfctl.h"

namespace pfctl {

constexpr const char *kNameKey = "name";

// The rule whose id is text, else the one named text (names compared without regard to case, as
// the library compares section names).
const HashNode *FindRule(const HashNode *rules, const std::string &text);
// A rule other than except whose id or name is text, compared without regard to case.
const HashNode *RuleTaking(const HashNode *rules, const std::string &text, const HashNode *except);
// Why text cannot name a rule, or empty when it can.
std::string NameProblem(const std::string &name);
// The next free number: above every numeric id, and no rule's name.
std::string NextId(const HashNode *rules);
// "3", or "3 (web)" for a named rule, made fit to print.
std::string RuleLabel(const HashNode *rule);
// The rules of rule.conf, or false after saying why they cannot be edited.
bool ReadRuleList(Conf *rules);

}  // namespace pfctl
