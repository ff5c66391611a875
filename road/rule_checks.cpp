// What the web way checks before its first request: the router's settings, each rule, and the
// room the router's pages have for the rules' entries.
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <tovu/portforward.h>

#include "lib/internal/log.h"
#include "lib/internal/text.h"
#include "lib/rule_check.h"
#include "road/road.h"
#include "routerdb/desc_keys.h"

namespace tovu::road {

namespace {

bool Enabled(const HashNode *rule) {
    const char *on = Value(rule, "enabled");
    return on != nullptr && std::strcmp(on, "1") == 0;
}

}  // namespace

// The router's settings become part of every request line: refuse what would change its meaning.
bool Road::CheckGateway() {
    auto refuse = [&](const std::string &why) {
        Fail(Cause::kInvalid, "the settings of router %s cannot be used: %s; nothing was sent", gateway_->szName,
             why.c_str());
        StopRules(Cause::kInvalid, "the router's settings cannot be used");
        return false;
    };
    if (!IsDottedIpv4(gateway_->szName)) { return refuse("its name is not a dotted IPv4 address"); }
    const char *type = Value(gateway_, "conn_type");
    if (type != nullptr && !tovu::EqualsNoCase(type, "http") && !tovu::EqualsNoCase(type, "https")) {
        return refuse("conn_type must be http or https");
    }
    const char *port = Value(gateway_, "conn_port");
    int n = 0;
    if (port != nullptr && !IsPortNumber(port, &n)) { return refuse("conn_port is not a port number (1 to 65535)"); }
    // Measured percent-encoded, the longest form a page may take it in.
    for (const auto &[what, text] : {std::pair{"the user name", &user_}, std::pair{"the password", &password_}}) {
        if (tovu::PercentEncode(*text).size() > kMaxFilledBytes) {
            return refuse(std::string(what) + " is too long (at most " + std::to_string(kMaxFilledBytes) +
                          " bytes once percent-encoded)");
        }
    }
    return true;
}

// The router's own rules; the others are not kept for the run (a copy of every rule per rule
// was a third of what a large run held).
void Road::ReadMine() {
    tovu::HashChain all(TOVUPFRuleGet());
    if (all) { mine_.reset(TOVUPFRuleGetByIp(all.get(), gateway_->szName)); }
}

bool Road::LoadRules() {
    ReadMine();
    int n = 0;
    for (const HashNode *r = mine_.get(); r != nullptr; r = r->pNext) { n += Enabled(r) ? 1 : 0; }
    report_->rules.assign(static_cast<std::size_t>(n), RuleResult{});
    runs_.reserve(static_cast<std::size_t>(n));
    int i = 0;
    for (const HashNode *r = mine_.get(); r != nullptr; r = r->pNext) {
        if (!Enabled(r)) { continue; }
        RuleRun run;
        run.rule = r;
        run.index = i;
        run.report = &report_->rules[static_cast<std::size_t>(i++)];
        run.report->status = TOVUPF_RULE_NOT_SENT;
        run.report->rule = r->szName;
        runs_.push_back(std::move(run));
    }
    return true;
}

// Values a page cannot take are refused here, before any request: the router would otherwise
// get a request line that means something else, or nothing at all.
void Road::CheckRule(RuleRun &run) {
    RuleResult &rep = *run.report;
    const HashNode *rule = run.rule;
    auto refuse = [&](const std::string &why, Cause cause = Cause::kInvalid) {
        rep.status = TOVUPF_RULE_INVALID;
        rep.cause = cause;
        rep.reason = why;
        PF_ERR("rule %s of router %s refused: %s", IsSafeName(rule->szName) ? rule->szName : "(bad name)",
               gateway_->szName, why.c_str());
    };
    const char *sport = Value(rule, "s_port");
    if (sport != nullptr && std::strlen(sport) < 1024) { rep.hostPorts = sport; }

    // The web pages forward IPv4 only: a rule's IPv6 side is reported, not sent.
    const char *ip6 = Value(rule, "s_ip6");
    const char *v4 = Value(rule, "ipv4");
    const std::string noPinholes = "the router's web pages forward IPv4 only; an IPv6 pinhole needs UPnP IGD or PCP "
                                   "(pfctl router set --method)";
    if (ip6 != nullptr && ip6[0] != '\0') {
        rep.has6 = true;
        rep.status6 = TOVUPF_RULE_NOT_SENT;
        rep.cause6 = Cause::kUnsupported;
        rep.reason6 = noPinholes;
        rep.host6 = ip6;
    }
    if (v4 != nullptr && std::strcmp(v4, "0") == 0) {
        rep.only6 = true;
        return refuse("the rule is for IPv6 alone: " + noPinholes, Cause::kUnsupported);
    }
    tovu::RuleAsk ask;
    std::string why;
    const bool read = tovu::ReadRule(rule, gRouterVar.szSrcIp, &ask, &why);
    if (ask.tcp || ask.udp) { rep.proto = ask.ProtoName(); }
    rep.host = ask.host;
    if (!read) { return refuse(why); }
    HashNode *jobs = nullptr;
    if (TOVUPFRuleToJobList(desc_.get(), rule, &jobs) != 0 || jobs == nullptr) {
        TOVUPFConfFree(jobs);
        return refuse("its ports do not fit the pages of this router model", Cause::kUnsupported);
    }
    run.jobs.reset(jobs);
    if (!outside_.Take(ask, rule->szName, &why)) {
        run.jobs.reset();
        return refuse(why, Cause::kConflict);
    }
    run.valid = true;
}

// A page has "max rule" entries: jobs beyond that would never reach the router, so the run is
// refused before anything is changed.
bool Road::CheckCapacity() {
    for (const PageOfJob &p : kAddPages) {
        int wanted = 0;
        for (const RuleRun &r : runs_) { wanted += r.valid ? TOVUPFCountNodeNumber(r.jobs.get(), p.job) : 0; }
        const char *max = Desc(p.page, tovu::Key("max rule"));
        int slots = 0;
        if (wanted == 0 || max == nullptr || !tovu::ParseLeadingInt(max, &slots) || slots <= 0) { continue; }
        if (wanted > slots) {
            Fail(Cause::kTooLarge, "the %s of router %s takes at most %d entries, the rules need %d; nothing was changed",
                 p.page, gateway_->szName, slots, wanted);
            StopRules(Cause::kTooLarge, "the rules need more entries than the router's page holds");
            return false;
        }
    }
    return true;
}

}  // namespace tovu::road
