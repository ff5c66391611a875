// One run of the protocol way, as its files share it: the plan of mappings each rule asks for,
// what became of each rule, and our records of the router before and after.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/rule_check.h"
#include "portmap/address.h"
#include "portmap/portmap.h"
#include "road/protocol_undo.h"
#include "road/protocol_way.h"
#include "road/steps.h"

namespace tovu::road {

struct Want {
    int rule = 0;  // index into the report
    portmap::Mapping m;
};

// Whether a and b are one mapping on the router: the same external port on an IGD; the same
// inside port and host for NAT-PMP and PCP, which key their mappings so, and for a pinhole.
bool SameMapping(const portmap::Mapping &a, const portmap::Mapping &b);

struct Outcome {
    bool refused = false, invalid = false, unconfirmed = false, notSent = false;
    Cause cause = Cause::kNone;  // beside the first reason
    std::string reason;
    // The first reason a rule gets stays its reason.
    void Why(Cause c, const std::string &text) {
        if (!reason.empty()) { return; }
        cause = c;
        reason = text;
    }
    std::vector<int> held;
};

class ProtocolRun {
public:
    ProtocolRun(const std::string &method, const HashNode *router, const TOVUPFApplyOptions &options,
                ApplyResult *report)
        : method_(method), router_(router), options_(options), report_(report), ip_(router->szName) {}

    int Go(const HashNode *rules);

private:
    void Step(const StepAbout &about, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    void Plan(const HashNode *rules);
    void PlanRule(const HashNode *rule, int index);
    bool Invalid(int index, const std::string &why, Cause cause = Cause::kInvalid);
    void StopAll(Cause cause, const std::string &why);
    int Finish();
    static void StatusOf(const Outcome &o, int *status, Cause *cause, std::string *reason);
    // The rule's IPv6 side: pinholes for its inside ports on its "s_ip6".
    void PlanRule6(const HashNode *rule, int index);
    void ApplyPinholesIgd(portmap::Igd *igd);
    void ApplyPinholesPcp();
    void NotSent6(Cause cause, const std::string &why);
    bool Invalid6(int index, const std::string &why);
    bool SkippedInDryRun6(const Want &w, const std::string &what, Outcome *o);
    void ApplyIgd(portmap::Igd *igd);
    void ApplyNatpmp(const portmap::Granted &address);
    void ApplyPcp(const portmap::Granted &announce);
    template <typename Map>
    void ApplyTimed(uint32_t epoch, int exchangeMs, Map map);
    // Milliseconds one exchange may take: its own deadline, cut to what is left of the run's;
    // 0 once the run's has passed.
    int Budget(int exchangeMs) const {
        return static_cast<int>(std::clamp<long long>(deadline_ - portmap::MonotonicMs(), 0, exchangeMs));
    }
    bool OursInState(const portmap::Mapping &m) const;
    bool SkippedInDryRun(const Want &w, Outcome *o);
    // Records what every request of the run is about to ask, pinholes included, before the first
    // goes; false (the run stopped) when it cannot be written.
    bool Intend(const portmap::Igd *igd);
    // The lease NAT-PMP and PCP are asked for (lifetime 0 would mean "remove" to them).
    int TimedLease() const;
    void Keep(const portmap::Mapping &m, int rule);
    // A request's outcome is unknown (no answer, a bad one): the router may hold it, ours to
    // finish or undo by a later run.
    void KeepAsked(const Want &w);
    // Our records of the same mapping as m are accounted for: removed, granted anew, or found
    // gone or someone else's on the router.
    void Settle(const portmap::Mapping &m);
    void Granted_(const Want &w, int external, int lifetime, uint32_t epoch);
    // What an answer said of the router's outside address; the first answer counts.
    void LearnOutside(const std::string &said);
    void JudgeOutside(int *result);
    void UndoOtherMethods();
    // The lease a pinhole is asked for by this run's method.
    int PinholeLease() const;
    // Whether this run asks the router for pinholes at all.
    bool AsksPinholes(const portmap::Igd *igd) const;

    std::string method_;
    const HashNode *router_;
    const TOVUPFApplyOptions &options_;
    ApplyResult *report_;
    std::string ip_;
    portmap::Settings settings_ = portmap::LoadSettings();
    std::string self_;
    int lease_ = 0;
    std::vector<Want> wants_;
    OutsidePorts outside_;  // what the rules planned so far hold
    std::vector<Outcome> outcomes_;
    std::vector<Want> wants6_;          // IPv6 pinholes, one per inside port and protocol
    std::vector<Outcome> outcomes6_;    // the rules' IPv6 sides
    std::string router6_;               // the router's IPv6 address on the LAN
    std::vector<portmap::Mapping> state_;    // our records of this router, as read (IPv4 mappings)
    std::vector<portmap::Mapping> state6_;   // ... and its IPv6 pinholes
    std::vector<bool> settled_, settled6_;   // by state_'s and state6_'s index
    Undo *undo_ = nullptr;                   // takes a record of ours away, by the method that made it
    std::vector<portmap::Mapping> keep_;     // our records of this router after the run
    std::string appliance_ = portmap::ApplianceId();
    int removed_ = 0;
    int held_ = 0;  // mappings the router holds so far, for the steps
    long long deadline_ = 0;  // of the whole run, on the MonotonicMs clock
    portmap::Outside seen_;  // the router's outside address, as its answers said it
    bool permanentOnly_ = false;  // the IGD takes only mappings without a lease
};

}  // namespace tovu::road
