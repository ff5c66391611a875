// Undoing records of ours: on the router itself, by the method that made each; and the records
// left on routers the rules no longer go to, taken away from there after a change of router.
#include "road/protocol_undo.h"

#include <algorithm>
#include <cstring>

#include <tovu/core.h>
#include <tovu/netsdk.h>

#include "lib/internal/holders.h"
#include "lib/internal/log.h"
#include "lib/internal/paths.h"
#include "road/protocol_way.h"
#include "road/router_choice.h"
#include "road/steps.h"

namespace tovu::road {

using namespace tovu::portmap;

namespace {

// A lifetime for a moment: mappings asked for only to be removed again.
constexpr int kBriefLease = 120;

}  // namespace

Undo::Undo(const HashNode *router, const Settings &settings, long long deadlineMs, std::string router6, Igd *reached)
    : router_(router), ip_(router->szName), settings_(settings), deadline_(deadlineMs), router6_(std::move(router6)),
      reached_(reached) {}

int Undo::Budget(int exchangeMs) const {
    return static_cast<int>(std::clamp<long long>(deadline_ - MonotonicMs(), 0, exchangeMs));
}

Igd *Undo::OpenIgd(Failure *why) {
    if (reached_ != nullptr) { return reached_; }
    if (!tried_) {
        tried_ = true;
        own_.SetRunDeadline(deadline_, RunOverText(settings_));
        if (own_.Open(router_, settings_, &openFailed_)) { reached_ = &own_; }
    }
    if (reached_ == nullptr) { *why = openFailed_; }
    return reached_;
}

bool Undo::Remove(const Mapping &s, Failure *why) {
    // A pinhole is closed where it was opened.
    const std::string &router6 = s.router6.empty() ? router6_ : s.router6;
    if (s.family == 6 && router6.empty() && !(s.method == "upnp" && s.pinhole.empty())) {
        return why->Fail(Cause::kUnreachable, "no IPv6 way to the router (its section's router_ip6 may name it)");
    }
    if (s.method == "upnp") {
        Igd *igd = OpenIgd(why);
        if (igd == nullptr) { return false; }
        int rc = 0;
        if (s.family == 6) {
            std::string id = s.pinhole;
            if (id.empty()) {
                // Asked for by a run that never heard the answer, so the router may hold it under
                // an id we do not know: asked for again, for a moment, it is named and closed.
                rc = igd->AddPinhole(router6, s.host, s.proto, s.internal, kBriefLease, &id);
                if (rc == 0 && !PinholeIdOk(id)) {
                    return why->Fail(Cause::kBadAnswer, "the router named the pinhole \"" + id.substr(0, 32) +
                                                            "\", which is no pinhole id");
                }
            }
            if (rc == 0) { rc = igd->DeletePinhole(router6, s.host, id); }
            if (rc == 704 || rc == 402) { rc = 0; }
        } else {
            Mapping cur;
            rc = igd->Get(s.proto, s.external, &cur);
            // Gone, or another host's or not marked ours by now (another device may hold the
            // address we knew the router by): nothing of ours to take away.
            if (rc == 714 || (rc == 0 && (cur.host != s.host || !OursByMark(cur, appliance_, "", true)))) { return true; }
            if (rc == 0) { rc = igd->Delete(s.proto, s.external); }
        }
        if (rc != 0) { *why = rc < 0 ? igd->LastError() : Failure(Cause::kRefused, UpnpErrorText(rc)); }
        return rc == 0;
    }
    const bool pcp = s.method == "pcp";
    if (!pcp && s.method != "natpmp") { return why->Fail(Cause::kInvalid, "made by an unknown method \"" + s.method + "\""); }
    const int left = Budget(pcp ? settings_.pcpMs : settings_.natpmpMs);
    if (left <= 0) { return why->Fail(Cause::kTimedOut, RunOverText(settings_)); }
    Granted g;
    std::string nonce = s.nonce;
    if (!pcp) { return s.family == 6 || NatpmpMap(ip_, s.proto, s.internal, 0, 0, left, &g, why); }
    // Without its nonce the router takes no removal; a record that lost it cannot be undone.
    if (nonce.empty()) { return why->Fail(Cause::kInvalid, "our record of it holds no PCP nonce"); }
    if (s.family == 6) { return PcpMap6(router6, s.host, s.proto, s.internal, 0, &nonce, left, &g, why); }
    if (PcpMap(ip_, s.host, s.proto, s.internal, s.external, 0, &nonce, left, &g, why)) { return true; }
    if (why->cause != Cause::kRefused) { return false; }
    // Some routers refuse to remove what they do not hold (miniupnpd answers "no resources"), so
    // a refusal does not tell whether it is there: mapped for a moment under its own nonce and
    // removed again, it is gone either way.
    Failure ignored;
    return PcpMap(ip_, s.host, s.proto, s.internal, s.external, kBriefLease, &nonce, Budget(settings_.pcpMs), &g,
                  &ignored) &&
           PcpMap(ip_, s.host, s.proto, s.internal, s.external, 0, &nonce, Budget(settings_.pcpMs), &g, why);
}

bool Lapsed(const Mapping &m) { return m.expires > 0 && m.expires <= NowSeconds(); }

bool PinholeIdOk(const std::string &id) {
    if (id.empty() || id.size() > 5 || id.find_first_not_of("0123456789") != std::string::npos) { return false; }
    return std::stol(id) <= 65535;
}

namespace {

std::string Describe(const Mapping &m) {
    if (m.family == 6) { return "pinhole [" + m.host + "]:" + std::to_string(m.internal) + "/" + m.proto; }
    return "mapping " + std::to_string(m.external) + "/" + m.proto + " -> " + m.host + ":" + std::to_string(m.internal);
}

std::string Count(int n) { return std::to_string(n) + (n == 1 ? " mapping" : " mappings"); }

// Where the rules stand: which rule goes to which router now.
struct RulesNow {
    HashChain rules;
    std::vector<std::string> routers;  // set up in router.conf
    bool gatewayKnown = false;

    bool Read() {
        HashNode *read = nullptr;
        if (TOVUPFConfGet(&read, paths::kRuleConf, 0, 0, nullptr) < 0) { return false; }
        rules.reset(read);
        routers = RouterNames();
        char gateway[64] = {};
        gatewayKnown = TOVUNetDefaultGatewayGet(gateway, sizeof gateway) == 0 && gateway[0] != '\0';
        return true;
    }
    // Whether the record on router ip was made for a rule that no longer goes there.
    bool MovedAway(const std::string &ip, const HashNode *mine, const Mapping &m) const {
        if (std::find(routers.begin(), routers.end(), ip) == routers.end()) { return true; }
        const HashNode *rule = nullptr;
        for (const HashNode *r = rules.get(); r != nullptr && rule == nullptr; r = r->pNext) {
            if (m.rule == r->szName) { rule = r; }
        }
        if (rule == nullptr) { return true; }
        for (const HashNode *r = mine; r != nullptr; r = r->pNext) {
            if (m.rule == r->szName) { return false; }
        }
        // A rule without a router follows the default gateway: with none known, where it goes
        // cannot be told.
        const char *named = Value(rule, "r_ip");
        return (named != nullptr && named[0] != '\0') || gatewayKnown;
    }
};

}  // namespace

void UndoMovedAway(const std::string &applied, const TOVUPFApplyOptions &options, ApplyResult *report) {
    std::vector<Mapping> all;
    if (applied.empty() || !LoadState(&all)) { return; }
    std::vector<std::string> others;
    for (const Mapping &m : all) {
        if (m.router != applied && std::find(others.begin(), others.end(), m.router) == others.end()) {
            others.push_back(m.router);
        }
    }
    if (others.empty()) { return; }
    RulesNow now;
    if (!now.Read()) {
        PF_ERR("cannot read the rules: our records of other routers than %s are left as they are", applied.c_str());
        return;
    }
    const Settings settings = LoadSettings();
    const long long deadline = MonotonicMs() + settings.runSeconds * 1000LL;
    std::string said;
    for (const std::string &ip : others) {
        HashChain mine(TOVUPFRuleGetByIp(now.rules.get(), ip.c_str()));
        HashChain section = RouterSection(ip);
        Undo undo(section.get(), settings, deadline, Router6Of(section.get()));
        std::vector<Mapping> keep;
        int removed = 0, kept = 0, lapsed = 0;
        Failure away, first;  // away: the router did not answer, the rest is not tried
        for (const Mapping &m : all) {
            if (m.router != ip) { continue; }
            if (!now.MovedAway(ip, mine.get(), m)) {
                keep.push_back(m);
                continue;
            }
            const std::string what = m.method + " " + Describe(m);
            if (Lapsed(m)) {
                ++lapsed;
                PF_LOG(LOG_INFO, "%s: our %s has lapsed by now", ip.c_str(), what.c_str());
                continue;
            }
            if (options.blDryRun) {
                EmitStep(options, StepAbout{TOVUPF_STEP_WOULD_SEND},
                         "would remove our " + what + " from " + ip + ", where its rule no longer goes");
                keep.push_back(m);
                continue;
            }
            Failure error = away;
            if (!error.Failed() && undo.Remove(m, &error)) {
                ++removed;
                ++report->elsewhereRemoved;
                EmitStep(options, StepAbout{TOVUPF_STEP_REMOVED, report->elsewhereRemoved},
                         "removed our " + what + " from " + ip + ", where its rule no longer goes");
                continue;
            }
            if (error.cause == Cause::kTimedOut || error.cause == Cause::kUnreachable) { away = error; }
            if (!first.Failed()) { first = error; }
            ++kept;
            keep.push_back(m);
            PF_ERR("%s: cannot remove our %s: %s; it stays in our record", ip.c_str(), what.c_str(), error.text.c_str());
        }
        if (removed + lapsed > 0 && !SaveState(ip, keep)) {
            // The router no longer holds them; only our record still says so, and the next run
            // finds them gone.
            PF_ERR("cannot write the record of our mappings in /var/lib/portforward");
        }
        if (removed > 0) {
            said += (said.empty() ? "" : "; ") + ("removed " + Count(removed) + " of ours from " + ip +
                                                  ", where the rules no longer go");
        }
        if (kept > 0) {
            report->elsewhereKept += kept;
            const std::string text = Count(kept) + " of ours on " + ip + ", where the rules no longer go, could not be "
                                     "removed (" + first.text + "): kept in our record; the next apply tries again";
            EmitStep(options, StepAbout{}, text);
            said += (said.empty() ? "" : "; ") + text;
        }
    }
    if (!said.empty()) {
        report->elsewhereText = said;
        PF_LOG(report->elsewhereKept > 0 ? LOG_WARNING : LOG_NOTICE, "%s", said.c_str());
    }
}

}  // namespace tovu::road
