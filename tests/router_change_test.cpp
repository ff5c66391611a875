// A change of router: the rules go to another router (a rule names it, the default gateway that
// rules without a router follow changed, a router's settings were removed), and what we made on
// the old one is taken away from there, or kept in our record while it cannot be reached and
// taken away by a later run. Two real daemons on one LAN, each with its own way to the far side.
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "portmap/portmap.h"
#include "support/files.h"
#include "support/protocol_router_fixture.h"
#include "support/syslog_capture.h"

namespace {

using namespace tovutest;

constexpr const char *kSecond = "192.168.77.2";
constexpr const char *kSelf6 = "2001:db8:1::11";
// The old router by its IGD, the new one by PCP: each undone by the method that made it.
constexpr const char *kBoth = "[192.168.77.1]\nmethod=upnp\nupnp_url=http://192.168.77.1:5000/rootDesc.xml\n"
                              "[192.168.77.2]\nmethod=pcp\nrouter_ip6=2001:db8:1::2\n";

std::string Rule(const std::string &router, bool v6) {
    return "[web]\nenabled=1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n" +
           (router.empty() ? "" : "r_ip=" + router + "\n") + (v6 ? std::string("s_ip6=") + kSelf6 + "\n" : "");
}

class TwoRouters : public ProtocolRouter {
protected:
    TwoRouters() { second_ = true; }
    void SetUp() override {
        ProtocolRouter::SetUp();
        if (IsSkipped() || HasFatalFailure()) { return; }
        WriteFile("/etc/portforward/router.conf", kBoth);
    }
    int ApplyTo(const char *router, const std::string &rules, Report *report) {
        WriteFile("/etc/portforward/rule.conf", rules);
        TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
        options.szRouter = router;
        int rc = TOVUPFApplyRouter(&options, &report->r);
        if (report->r == nullptr) { std::abort(); }
        return rc;
    }
    // The daemon writes a pinhole's inside address as raw bytes.
    bool Pinhole(const std::string &ns) { return Nft(ns).find("0x20010db8000100000000000000000011") != std::string::npos; }
    static std::vector<std::string> RecordedRouters() {
        std::vector<tovu::portmap::Mapping> state;
        EXPECT_TRUE(tovu::portmap::LoadState(&state));
        std::vector<std::string> routers;
        for (const auto &m : state) { routers.push_back(m.router + (m.family == 6 ? " v6" : " v4")); }
        return routers;
    }
};

const std::set<std::string> kForward = {"tcp 18080 192.168.77.11:8080"};

// The rule now names another router: its mapping and its pinhole leave the old router as the
// new one takes them. (The far side's way in through the new router is the next test's: here
// this appliance's answers still go out by the old one.)
TEST_F(TwoRouters, ARuleMovedToAnotherRouterLeavesNothingOnTheOldOne) {
    Report first;
    ASSERT_EQ(ApplyTo(kRouter, Rule(kRouter, true), &first), TOVUPF_APPLY_OK) << first.r->szError;
    ASSERT_EQ(Forwards(), kForward) << Nft();
    ASSERT_TRUE(Pinhole("pfr")) << Nft();
    EXPECT_STREQ(first.r->szElsewhere, "");

    Report moved;
    ASSERT_EQ(ApplyTo(kSecond, Rule(kSecond, true), &moved), TOVUPF_APPLY_OK)
        << moved.r->szError << " | " << moved.Rule("web")->szReason6 << DumpLogs();
    EXPECT_EQ(moved.r->nElsewhereRemoved, 2) << moved.r->szElsewhere;
    EXPECT_EQ(moved.r->nElsewhereKept, 0) << moved.r->szElsewhere;
    EXPECT_NE(std::string(moved.r->szElsewhere).find("removed 2 mappings of ours from 192.168.77.1"), std::string::npos)
        << moved.r->szElsewhere;
    EXPECT_TRUE(Forwards().empty()) << Nft();
    EXPECT_FALSE(Pinhole("pfr")) << Nft();
    EXPECT_EQ(Forwards("pfs"), kForward) << Nft("pfs");
    EXPECT_TRUE(Pinhole("pfs")) << Nft("pfs");
    EXPECT_FALSE(ReachesFromFarSide(18080, 8080));
    EXPECT_FALSE(ReachesFromFarSide(8080, 8080, kSelf6));
    EXPECT_EQ(RecordedRouters(), (std::vector<std::string>{"192.168.77.2 v4", "192.168.77.2 v6"}));
}

// What stands in our record's place on the old router by now is not ours (the administrator
// made it by hand, or another appliance of this kind marked it its own): it stays, and only our
// record of it goes.
TEST_F(TwoRouters, WhatIsNoLongerOursStaysOnTheOldRouter) {
    for (const char *description : {"by hand", "tovu-portforward 0badcafe rule web"}) {
        SCOPED_TRACE(description);
        Report first;
        ASSERT_EQ(ApplyTo(kRouter, Rule(kRouter, false), &first), TOVUPF_APPLY_OK) << first.r->szError;
        std::string out;
        ASSERT_EQ(tovutest::Run({"/usr/bin/upnpc", "-u", kDescUrl, "-d", "18080", "tcp"}, &out), 0) << out;
        Upnpc(false, kSelf, 18080, 8080, "tcp", description);
        Report moved;
        ASSERT_EQ(ApplyTo(kSecond, Rule(kSecond, false), &moved), TOVUPF_APPLY_OK) << moved.r->szError;
        EXPECT_EQ(moved.r->nElsewhereKept, 0) << moved.r->szElsewhere;
        EXPECT_EQ(Forwards(), kForward) << Nft();
        EXPECT_EQ(RecordedRouters(), (std::vector<std::string>{"192.168.77.2 v4"}));
        ASSERT_EQ(tovutest::Run({"/usr/bin/upnpc", "-u", kDescUrl, "-d", "18080", "tcp"}, &out), 0) << out;
    }
}

// A run killed after its requests went and before their answers came left its records asked
// for: the router may hold them, the IGD's pinhole under an id we never heard. When the rule
// moves to another router they are taken away from the old one all the same.
TEST_F(TwoRouters, RecordsLeftAskingByAKillLeaveTheOldRouterToo) {
    Report first;
    ASSERT_EQ(ApplyTo(kRouter, Rule(kRouter, true), &first), TOVUPF_APPLY_OK) << first.r->szError;
    ASSERT_TRUE(Pinhole("pfr")) << Nft();
    std::vector<tovu::portmap::Mapping> state;
    ASSERT_TRUE(tovu::portmap::LoadState(&state));
    ASSERT_EQ(state.size(), 2u);
    for (auto &m : state) {
        m.phase = tovu::portmap::Phase::Asking;
        m.pinhole.clear();
    }
    ASSERT_TRUE(tovu::portmap::SaveState(kRouter, state));

    Report moved;
    ASSERT_EQ(ApplyTo(kSecond, Rule(kSecond, true), &moved), TOVUPF_APPLY_OK) << moved.r->szError;
    EXPECT_EQ(moved.r->nElsewhereRemoved, 2) << moved.r->szElsewhere << DumpLogs();
    EXPECT_TRUE(Forwards().empty()) << Nft();
    EXPECT_FALSE(Pinhole("pfr")) << Nft();
    EXPECT_EQ(RecordedRouters(), (std::vector<std::string>{"192.168.77.2 v4", "192.168.77.2 v6"}));
}

// A router that is not the default gateway, its IPv6 address not set: the IPv6 default route
// leads to another router, which never gets its pinholes.
TEST_F(TwoRouters, PinholesGoOnlyToTheRouterTheyAreFor) {
    WriteFile("/etc/portforward/router.conf", "[192.168.77.2]\nmethod=pcp\n");
    Report report;
    EXPECT_EQ(ApplyTo(kSecond, Rule(kSecond, true), &report), TOVUPF_APPLY_FAILED);
    const TOVUPFRuleReport *r = report.Rule("web");
    EXPECT_EQ(r->nStatus6, TOVUPF_RULE_NOT_SENT);
    EXPECT_NE(std::string(r->szReason6).find("no IPv6 way to the router"), std::string::npos) << r->szReason6;
    EXPECT_FALSE(Pinhole("pfr")) << Nft();
    EXPECT_EQ(Forwards("pfs"), kForward) << Nft("pfs");
}

// The old router is away when the rule moves: its record stays, the run says so, and a later run
// takes the mapping away once the router answers again.
TEST_F(TwoRouters, AnOldRouterAwayKeepsItsRecordForALaterTry) {
    Report first;
    ASSERT_EQ(ApplyTo(kRouter, Rule(kRouter, false), &first), TOVUPF_APPLY_OK) << first.r->szError;
    ASSERT_EQ(Router("stop"), 0);

    WriteFile("/etc/portforward/rule.conf", Rule(kSecond, false));
    std::string out;
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "apply", kSecond}, &out), 0) << out;
    EXPECT_NE(out.find("1 mapping of ours on 192.168.77.1, where the rules no longer go, could not be removed ("),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("kept in our record; the next apply tries again"), std::string::npos) << out;
    EXPECT_EQ(RecordedRouters(), (std::vector<std::string>{"192.168.77.1 v4", "192.168.77.2 v4"}));

    std::string started;
    ASSERT_EQ(Router("start", &started), 0) << started;
    ASSERT_EQ(Forwards(), kForward) << "the daemon keeps its table across the restart: " << Nft();
    Report later;
    EXPECT_EQ(ApplyTo(kSecond, Rule(kSecond, false), &later), TOVUPF_APPLY_OK) << later.r->szError;
    EXPECT_EQ(later.r->nElsewhereRemoved, 1) << later.r->szElsewhere << DumpLogs();
    EXPECT_TRUE(Forwards().empty()) << Nft();
    EXPECT_EQ(Forwards("pfs"), kForward) << Nft("pfs");
    EXPECT_EQ(RecordedRouters(), (std::vector<std::string>{"192.168.77.2 v4"}));
}

// Removing a router's settings takes away what we made there first; one that is away keeps our
// record, and the next apply of another router takes them away once it answers, its settings gone.
TEST_F(TwoRouters, RemovingARouterTakesAwayWhatWeMadeThere) {
    Report first;
    ASSERT_EQ(ApplyTo(kRouter, Rule(kRouter, true), &first), TOVUPF_APPLY_OK) << first.r->szError;
    std::string out;
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "router", "remove", kRouter}, &out), 0) << out;
    EXPECT_NE(out.find("removed 2 mappings of ours from 192.168.77.1"), std::string::npos) << out;
    EXPECT_NE(out.find("router 192.168.77.1 removed"), std::string::npos) << out;
    EXPECT_TRUE(Forwards().empty()) << Nft();
    EXPECT_FALSE(Pinhole("pfr")) << Nft();
    EXPECT_FALSE(ReachesFromFarSide(8080, 8080, kSelf6));
    EXPECT_TRUE(RecordedRouters().empty());

    WriteFile("/etc/portforward/router.conf", kBoth);
    Report again;
    ASSERT_EQ(ApplyTo(kRouter, Rule(kRouter, true), &again), TOVUPF_APPLY_OK) << again.r->szError;
    ASSERT_EQ(Router("stop"), 0);
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "router", "remove", kRouter}, &out), 0) << out;
    EXPECT_NE(out.find("could not remove our mappings from 192.168.77.1 ("), std::string::npos) << out;
    EXPECT_NE(out.find("the next apply tries again"), std::string::npos) << out;
    EXPECT_EQ(RecordedRouters().size(), 2u);

    std::string started;
    ASSERT_EQ(Router("start", &started), 0) << started;
    WriteFile("/etc/portforward/rule.conf", "");
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "apply", kSecond}, &out), 0) << out;
    EXPECT_NE(out.find("removed 2 mappings of ours from 192.168.77.1"), std::string::npos) << out << DumpLogs();
    EXPECT_TRUE(Forwards().empty()) << Nft();
    EXPECT_FALSE(Pinhole("pfr")) << Nft();
    EXPECT_TRUE(RecordedRouters().empty());
}

// A new router in front of a running keep (the default gateway changes): the rules that follow
// the default gateway are applied to it within seconds, the far side comes in through it, and
// what was made on the old one is taken away.
TEST_F(TwoRouters, KeepFollowsANewDefaultGateway) {
    SetDefaultsValue("portmap_check_seconds", "300");
    Report first;
    ASSERT_EQ(ApplyTo(nullptr, Rule("", false), &first), TOVUPF_APPLY_OK) << first.r->szError;
    ASSERT_STREQ(first.r->szRouter, kRouter);
    ASSERT_EQ(Forwards(), kForward) << Nft();
    Keep keep("/var/tmp/keep.log", "");
    sleep(1);
    std::string out;
    ASSERT_EQ(tovutest::Run({"/usr/sbin/ip", "route", "replace", "default", "via", kSecond}, &out), 0) << out;
    double took = Within(12, [&] { return Forwards("pfs") == kForward && Forwards().empty(); });
    EXPECT_GE(took, 0) << Nft() << Nft("pfs") << keep.Lines();
    EXPECT_LT(took, 10) << keep.Lines();
    EXPECT_TRUE(ReachesFromFarSide(18080, 8080, kSelf, "12.0.0.1")) << keep.Lines();
    const std::string lines = keep.Lines();
    EXPECT_NE(lines.find("this appliance changed: 192.168.77.11 towards 192.168.77.2"), std::string::npos) << lines;
    EXPECT_NE(lines.find("removed 1 mapping of ours from 192.168.77.1, where the rules no longer go"),
              std::string::npos)
        << lines;
    EXPECT_EQ(RecordedRouters(), (std::vector<std::string>{"192.168.77.2 v4"}));
}

}  // namespace
