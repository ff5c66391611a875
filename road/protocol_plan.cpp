// The protocol way's plan: each enabled rule as the mappings it asks for, one per port and
// protocol, refused before anything is sent when it cannot be mapped as it stands.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <tovu/core.h>

#include "lib/internal/address.h"
#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "lib/rule_check.h"
#include "road/protocol_run.h"

namespace tovu::road {

using namespace tovu::portmap;

// Turns the enabled rules into the list of IPv4 mappings the run later asks for, and hands each
// rule to PlanRule6 for its IPv6 side. Plan sizes the report and the outcome lists, then walks the
// rules with an index that ties a rule's report entry, outcomes and wants together. PlanRule
// finishes its checks before it adds a want, so a rule refused through Invalid leaves none behind,
// and planning goes on with the next rule.
bool ProtocolRun::Invalid(int index, const std::string &why, Cause cause) {
    Outcome &o = outcomes_[static_cast<std::size_t>(index)];
    o.invalid = true;
    o.reason = why;
    o.cause = cause;
    PF_ERR("rule %s for %s: %s", report_->rules[static_cast<std::size_t>(index)].rule.c_str(), ip_.c_str(), why.c_str());
    return false;
}

void ProtocolRun::PlanRule(const HashNode *rule, int index) {
    RuleResult &r = report_->rules[static_cast<std::size_t>(index)];
    // Set before the first check, since Invalid takes the rule's name for its log line from the
    // report.
    r.rule = rule->szName;
    const char *sp = Value(rule, "s_port");
    r.hostPorts = sp != nullptr ? sp : "";
    RuleAsk ask;
    std::string why;
    const bool read = ReadRule(rule, self_.empty() ? nullptr : self_.c_str(), &ask, &why);
    if (ask.tcp || ask.udp) { r.proto = ask.ProtoName(); }
    r.host = ask.host;
    if (!read) {
        Invalid(index, why);
        return;
    }
    // Each port is a request of its own: refused before any is sent.
    const long total = ask.Forwards();
    if (total > settings_.maxPorts) {
        Invalid(index, "the rule maps " + std::to_string(total) + " ports; a rule may map at most " +
                           std::to_string(settings_.maxPorts) + " (portmap_max_ports)", Cause::kTooLarge);
        return;
    }
    // outside_ carries over from rule to rule, so of two rules that clash the earlier in the list
    // keeps the port.
    if (!outside_.Take(ask, rule->szName, &why)) {
        Invalid(index, why, Cause::kConflict);
        return;
    }
    for (const auto &[on, proto] : {std::pair{ask.tcp, "tcp"}, std::pair{ask.udp, "udp"}}) {
        if (!on) { continue; }
        for (const PortSpan &span : ask.spans) {
            // Both ends count: outside 8000-8002 with insideLow 80 gives 8000 to 80, 8001 to 81
            // and 8002 to 82, once per protocol that is on.
            for (int p = 0; p <= span.outsideHigh - span.outsideLow; ++p) {
                Want w;
                w.rule = index;
                w.m.router = ip_;
                w.m.method = method_;
                w.m.proto = proto;
                w.m.external = span.outsideLow + p;
                w.m.internal = span.insideLow + p;
                w.m.host = ask.host;
                w.m.rule = rule->szName;
                wants_.push_back(w);
            }
        }
    }
}

void ProtocolRun::Plan(const HashNode *rules) {
    int n = 0;
    for (const HashNode *r = rules; r != nullptr; r = r->pNext) {
        const char *e = Value(r, "enabled");
        if (e != nullptr && std::strcmp(e, "1") == 0) { ++n; }
    }
    // Sized in full before any planning: PlanRule holds a reference into rules, and Invalid
    // indexes outcomes_. The count above must use the same "enabled" test as the loop below, or i
    // would run past the end.
    report_->rules.assign(static_cast<std::size_t>(n), RuleResult{});
    outcomes_.assign(static_cast<std::size_t>(n), Outcome{});
    outcomes6_.assign(static_cast<std::size_t>(n), Outcome{});
    int i = 0;
    for (const HashNode *r = rules; r != nullptr; r = r->pNext) {
        const char *e = Value(r, "enabled");
        if (e == nullptr || std::strcmp(e, "1") != 0) { continue; }
        // A rule meant for IPv6 alone says so; its IPv4 side is not planned at all.
        const char *v4 = Value(r, "ipv4");
        report_->rules[static_cast<std::size_t>(i)].only6 = v4 != nullptr && std::strcmp(v4, "0") == 0;
        if (!report_->rules[static_cast<std::size_t>(i)].only6) { PlanRule(r, i); }
        PlanRule6(r, i);
        // Advances for a refused rule too, but not for a disabled one.
        ++i;
    }
}

}  // namespace tovu::road
