// Whether the appliance can be reached, not only whether the router's table holds its rules:
// the router's outside address and what it means, the protocols chosen and judged as they
// answer, against the real daemon in namespaces (a provider's NAT in front of it where the
// test says so) and a hostile IGD of the tests for what the daemon never answers.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tovu/portforward.h>

#include "portmap/portmap.h"
#include "support/db_publish.h"
#include "support/files.h"
#include "support/hostile_igd.h"
#include "support/programs.h"
#include "support/protocol_router_fixture.h"
#include "support/syslog_capture.h"

namespace {

using namespace tovutest;

constexpr const char *kOneRule = "[web]\nenabled=1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n";

// A stream the steps of an apply go to, read back as text.
struct Steps {
    char *text = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    ~Steps() {
        if (f != nullptr) { std::fclose(f); }
        std::free(text);
    }
    std::string Read() {
        std::fflush(f);
        return text != nullptr ? std::string(text, size) : std::string();
    }
};

using Reach = ProtocolRouter;

// PCP answers after an IGD that does not: detection says so, and auto takes PCP rather than
// falling through to the web pages.
TEST_F(Reach, PcpIsFoundAndChosenWhenTheIgdDoesNotAnswer) {
    std::string out;
    ASSERT_EQ(In("pfr", {"/usr/sbin/nft", "add table inet cut; add chain inet cut in { type filter hook input "
                                          "priority -10; }; add rule inet cut in tcp dport 5000 drop"},
                 &out),
              0)
        << out;
    Routers("auto");
    TOVUPFDetectReport *d = nullptr;
    ASSERT_EQ(TOVUPFRouterDetect(kRouter, &d), 0);
    EXPECT_FALSE(d->blUpnp);
    EXPECT_TRUE(d->blPcp) << d->szNotes;
    TOVUPFDetectReportFree(d);

    Report report;
    ASSERT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.r->szError;
    EXPECT_STREQ(report.r->szMethod, "pcp");
    EXPECT_EQ(Forwards(), (std::set<std::string>{"tcp 18080 192.168.77.11:8080"})) << Nft();
}

// One rule refused does not colour the next: the next is granted, reported so and recorded.
TEST_F(Reach, AGrantAfterAnotherRulesRefusalIsAppliedAndRecorded) {
    for (const char *method : {"pcp", "natpmp"}) {
        SCOPED_TRACE(method);
        Routers(method);
        Report report;
        EXPECT_EQ(Apply("[other]\nenabled=1\ns_ip=192.168.77.12\ns_port=8081\nr_port=18081\nprotocol name=tcp\n"
                        "[web]\nenabled=1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n",
                        &report),
                  TOVUPF_APPLY_FAILED);
        ASSERT_EQ(report.r->nRules, 2);
        EXPECT_EQ(report.Rule("other")->nStatus, TOVUPF_RULE_REFUSED);
        EXPECT_EQ(report.Rule("web")->nStatus, TOVUPF_RULE_APPLIED) << report.Rule("web")->szReason;
        std::vector<tovu::portmap::Mapping> state;
        ASSERT_TRUE(tovu::portmap::LoadState(&state));
        ASSERT_EQ(state.size(), 1u);
        EXPECT_EQ(state[0].external, 18080);
        // pfctl ends such a run with why, not with a pointer to --verbose.
        std::string out;
        EXPECT_EQ(tovutest::Run({PFCTL_PATH, "apply", kRouter, "--src-ip", kSelf}, &out), 1) << out;
        EXPECT_NE(out.find("\nrule other: refused: the router refused 18081/tcp: "), std::string::npos) << out;
        EXPECT_NE(out.find("\nrule web: applied (router ports 18080)\n"), std::string::npos) << out;
        EXPECT_TRUE(out.ends_with("\npfctl: not applied: other\n")) << out;
        EXPECT_EQ(out.find("--verbose"), std::string::npos) << out;
        EXPECT_EQ(TOVUPFMappingsRemove(kRouter), 1) << DumpLogs();
    }
}

// The router's outside address, as the way in learned it, is in the steps of every method.
TEST_F(Reach, EachMethodSaysTheOutsideAddress) {
    for (const char *method : {"upnp", "natpmp", "pcp"}) {
        SCOPED_TRACE(method);
        Routers(method);
        Steps steps;
        WriteFile("/etc/portforward/rule.conf", kOneRule);
        TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
        options.szRouter = kRouter;
        options.szSrcIp = kSelf;
        options.pSteps = steps.f;
        Report report;
        ASSERT_EQ(TOVUPFApplyRouter(&options, &report.r), TOVUPF_APPLY_OK) << report.r->szError;
        EXPECT_NE(steps.Read().find("external address 11.0.0.1"), std::string::npos) << steps.Read();
    }
}

// A mapping made by PCP is ours when auto then reaches the IGD: taken over, not called another's.
TEST_F(Reach, PcpThenAutoTakesOverOurOwnMapping) {
    Routers("pcp");
    Report first;
    ASSERT_EQ(Apply(kOneRule, &first), TOVUPF_APPLY_OK) << first.r->szError;
    Routers("auto");
    Report second;
    ASSERT_EQ(Apply(kOneRule, &second), TOVUPF_APPLY_OK) << second.Rule("web")->szReason << DumpLogs();
    EXPECT_STREQ(second.r->szMethod, "upnp");
    EXPECT_EQ(Forwards(), (std::set<std::string>{"tcp 18080 192.168.77.11:8080"})) << Nft();
    std::vector<tovu::portmap::Mapping> state;
    ASSERT_TRUE(tovu::portmap::LoadState(&state));
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0].method, "upnp");
}

// A change of method takes the old method's pinholes away as well as its mappings: NAT-PMP, which
// opens none, leaves none of the IGD's open; PCP then opens its own.
TEST_F(Reach, AChangeOfMethodClosesTheOldMethodsPinholes) {
    const std::string rule = std::string(kOneRule) + "s_ip6=2001:db8:1::11\n";
    auto pinhole = [&] { return Nft().find("0x20010db8000100000000000000000011") != std::string::npos; };
    auto methods = [] {
        std::vector<tovu::portmap::Mapping> state;
        EXPECT_TRUE(tovu::portmap::LoadState(&state));
        std::vector<std::string> found;
        for (const auto &m : state) { found.push_back(m.method + (m.family == 6 ? " v6" : " v4")); }
        std::sort(found.begin(), found.end());
        return found;
    };
    Routers("upnp");
    Report igd;
    ASSERT_EQ(Apply(rule, &igd), TOVUPF_APPLY_OK) << igd.r->szError;
    ASSERT_TRUE(pinhole()) << Nft();

    Routers("natpmp");
    Report natpmp;
    EXPECT_EQ(Apply(rule, &natpmp), TOVUPF_APPLY_FAILED);
    EXPECT_NE(std::string(natpmp.Rule("web")->szReason6).find("NAT-PMP opens no IPv6 pinholes"), std::string::npos)
        << natpmp.Rule("web")->szReason6;
    EXPECT_FALSE(pinhole()) << Nft();
    EXPECT_FALSE(ReachesFromFarSide(8080, 8080, "2001:db8:1::11"));
    EXPECT_EQ(Forwards(), (std::set<std::string>{"tcp 18080 192.168.77.11:8080"})) << Nft();
    EXPECT_EQ(methods(), (std::vector<std::string>{"natpmp v4"}));

    Routers("pcp");
    Report pcp;
    EXPECT_EQ(Apply(rule, &pcp), TOVUPF_APPLY_OK) << pcp.r->szError << DumpLogs();
    EXPECT_TRUE(pinhole()) << Nft();
    EXPECT_EQ(methods(), (std::vector<std::string>{"pcp v4", "pcp v6"}));
}

// Under secure mode a free port asked for another host is refused for that reason, not as one
// mapped elsewhere.
TEST_F(Reach, SecureModeRefusalIsExplainedAsSuch) {
    Routers("upnp");
    Report report;
    EXPECT_EQ(Apply("[web]\nenabled=1\ns_ip=192.168.77.12\ns_port=8080\nr_port=18080\nprotocol name=tcp\n", &report),
              TOVUPF_APPLY_FAILED);
    const std::string why = report.Rule("web")->szReason;
    EXPECT_EQ(why.find("mapped to another host"), std::string::npos) << why;
    EXPECT_NE(why.find("only to the host that asks"), std::string::npos) << why;
}

// NAT-PMP and PCP hand out another port when the one asked is not allowed: that one is taken
// away again and the rule is refused naming it.
TEST_F(Reach, AGrantedPortNotAskedIsRemovedAgain) {
    for (const char *method : {"natpmp", "pcp"}) {
        SCOPED_TRACE(method);
        Routers(method);
        Report report;
        EXPECT_EQ(Apply("[web]\nenabled=1\ns_port=8080\nr_port=80\nprotocol name=tcp\n", &report),
                  TOVUPF_APPLY_FAILED);
        const TOVUPFRuleReport *r = report.Rule("web");
        EXPECT_EQ(r->nStatus, TOVUPF_RULE_REFUSED);
        EXPECT_STREQ(r->szRouterPorts, "");
        EXPECT_TRUE(std::regex_search(r->szReason, std::regex("offered external port [0-9]+ in place of 80/tcp")))
            << r->szReason;
        EXPECT_TRUE(Forwards().empty()) << Nft();
        std::vector<tovu::portmap::Mapping> state;
        ASSERT_TRUE(tovu::portmap::LoadState(&state));
        EXPECT_TRUE(state.empty());
    }
}

// An IGD that takes only permanent mappings (725) gets one.
TEST_F(Reach, OnlyPermanentLeasesAreAskedAgainWithoutALease) {
    HostileIgd igd({"--only-permanent"});
    WriteFile("/etc/portforward/router.conf",
              std::string("[") + kRouter + "]\nmethod=upnp\nupnp_url=" + igd.Url() + "\n");
    Report report;
    ASSERT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.Rule("web")->szReason;
    const std::string log = HostileIgd::Log();
    EXPECT_NE(log.find("AddPortMapping NewEnabled=1 NewExternalPort=18080 NewInternalClient=192.168.77.11 "
                       "NewInternalPort=8080 NewLeaseDuration=3600"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("NewLeaseDuration=0 "), std::string::npos) << log;
    EXPECT_TRUE(HasLog("takes only permanent mappings")) << DumpLogs();
}

// Behind a provider's NAT: the router's outside address is not public, whatever each method
// answers, and every method says so with a result of its own.
struct Upstream {
    const char *mode;     // the provider's NAT: "shared" (100.64.0.2) or "private" (10.0.0.2)
    const char *method;
    const char *address;  // what the method learns of it ("none": nothing)
    const char *kind;
};

void PrintTo(const Upstream &u, std::ostream *os) { *os << u.mode << " " << u.method; }

class BehindProvider : public ProtocolRouter, public testing::WithParamInterface<Upstream> {
protected:
    BehindProvider() { upstream_ = GetParam().mode; }
};

TEST_P(BehindProvider, NoPublicAddressIsItsOwnResultAndSaysWhatItMeans) {
    const Upstream &u = GetParam();
    Routers(u.method);
    WriteFile("/etc/portforward/rule.conf", kOneRule);
    std::string out;
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "apply", kRouter, "--src-ip", kSelf}, &out), 4) << out;
    EXPECT_NE(out.find(std::string("the router has no public address (") + u.address + ", " + u.kind + ")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("cannot be reached from outside"), std::string::npos) << out;
    EXPECT_NE(out.find("What can help: a public address from the provider"), std::string::npos) << out;
    if (std::string(u.kind) == "shared") { EXPECT_NE(out.find("carrier-grade NAT"), std::string::npos) << out; }
    EXPECT_TRUE(Forwards().empty()) << Nft();

    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "router", "detect", kRouter}, &out), 0) << out;
    EXPECT_NE(out.find("no forward on this router makes the appliance reachable"), std::string::npos) << out;
    // Removing ours is no forward: it is done, whatever the router's address.
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "mappings", kRouter, "--remove"}, &out), 0) << out;
    EXPECT_NE(out.find("removed 0 mappings of ours"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Reach, BehindProvider,
                         testing::Values(Upstream{"shared", "upnp", "none", "none"},
                                         Upstream{"shared", "natpmp", "none", "none"},
                                         Upstream{"shared", "pcp", "100.64.0.2", "shared"},
                                         Upstream{"private", "upnp", "none", "none"},
                                         Upstream{"private", "natpmp", "none", "none"},
                                         Upstream{"private", "pcp", "10.0.0.2", "private"}),
                         [](const testing::TestParamInfo<Upstream> &p) {
                             return std::string(p.param.mode) + "_" + p.param.method;
                         });

// A router that hides its address (told ext_ip=11.0.0.1) takes every rule: its table checks pass.
class HiddenBehindProvider : public ProtocolRouter {
protected:
    HiddenBehindProvider() {
        upstream_ = "shared";
        extraConf_ = "ext_ip=11.0.0.1";
    }
};

TEST_F(HiddenBehindProvider, TableChecksPassButNothingOutsideReachesIt) {
    for (const char *method : {"upnp", "pcp"}) {
        SCOPED_TRACE(method);
        Routers(method);
        Report report;
        EXPECT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.r->szError;
        EXPECT_FALSE(ReachesFromFarSide(18080, 8080));
        EXPECT_EQ(TOVUPFMappingsRemove(kRouter), 1) << DumpLogs();
    }
}

// What the daemon never answers, from the hostile IGD: each within the deadline and judged.
struct IgdAnswer {
    const char *name;
    const char *external;  // its answer to GetExternalIPAddress
    int result;
    const char *said;      // in the report's error
};

void PrintTo(const IgdAnswer &a, std::ostream *os) { *os << a.name; }

class HostileAnswers : public ProtocolRouter, public testing::WithParamInterface<IgdAnswer> {};

TEST_P(HostileAnswers, OutsideAddressJudged) {
    const IgdAnswer &a = GetParam();
    HostileIgd igd({"--external", a.external});
    WriteFile("/etc/portforward/router.conf",
              std::string("[") + kRouter + "]\nmethod=upnp\nupnp_url=" + igd.Url() + "\n");
    auto start = std::chrono::steady_clock::now();
    Report report;
    EXPECT_EQ(Apply(kOneRule, &report), a.result) << report.r->szError;
    EXPECT_LT(Seconds(start), kDeadlineMs / 1000.0 * 3);
    // The router took the rule: the table holds it, and that is not the whole truth.
    EXPECT_EQ(report.Rule("web")->nStatus, TOVUPF_RULE_APPLIED) << report.Rule("web")->szReason;
    EXPECT_NE(std::string(report.r->szError).find(a.said), std::string::npos) << report.r->szError;
}

INSTANTIATE_TEST_SUITE_P(Reach, HostileAnswers,
                         testing::Values(IgdAnswer{"EmptyExternalAddress", "", TOVUPF_APPLY_NO_PUBLIC_ADDRESS,
                                                   "reports no outside address"},
                                         IgdAnswer{"PrivateExternalAddress", "192.168.1.1",
                                                   TOVUPF_APPLY_NO_PUBLIC_ADDRESS, "192.168.1.1 is private"},
                                         IgdAnswer{"SharedExternalAddress", "100.100.1.1",
                                                   TOVUPF_APPLY_NO_PUBLIC_ADDRESS, "shared space"},
                                         IgdAnswer{"LinkLocalExternalAddress", "169.254.3.4",
                                                   TOVUPF_APPLY_NO_PUBLIC_ADDRESS, "link-local"},
                                         IgdAnswer{"WrongFamily", "2001:db8::5", TOVUPF_APPLY_NO_PUBLIC_ADDRESS,
                                                   "reports no outside address"},
                                         IgdAnswer{"Markup", "<b>11.0.0.1</b>", TOVUPF_APPLY_NO_PUBLIC_ADDRESS,
                                                   "reports no outside address"},
                                         IgdAnswer{"Public", "11.0.0.9", TOVUPF_APPLY_OK, ""}),
                         [](const testing::TestParamInfo<IgdAnswer> &p) { return std::string(p.param.name); });

// A router that restarts and forgets every mapping, at the default lease of an hour: keep finds
// out at its next check, not at half the lease.
TEST_F(Reach, KeepNoticesARestartWithinTheCheckInterval) {
    SetDefaultsValue("portmap_check_seconds", "2");
    // Up a while first, as routers are: its epoch then goes back when it restarts.
    sleep(4);
    for (const char *method : {"pcp", "upnp"}) {
        SCOPED_TRACE(method);
        Routers(method);
        Report report;
        ASSERT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.r->szError;
        Keep keep("/var/tmp/keep.log");
        sleep(1);
        ASSERT_TRUE(RestartLosingEverything());
        double took = Within(8, [&] { return Forwards().count("tcp 18080 192.168.77.11:8080") == 1; });
        EXPECT_GE(took, 0) << keep.Lines();
        EXPECT_LT(took, 2 + 3) << keep.Lines();
        keep.Stop();
        EXPECT_NE(keep.Lines().find("the router restarted"), std::string::npos)
            << keep.Lines() << ReadFile("/var/lib/portforward/portmap.state") << DumpLogs();
        ASSERT_GE(TOVUPFMappingsRemove(kRouter), 1);
    }
}

// The router's outside address changes: logged, and the administrator's program runs once with
// the new address in its environment, whichever method keep asks (PCP tells it only in a
// mapping's answer, so keep renews one of ours at each check). A router of its own for each:
// the daemon learns its own new address a while after a change.
class OutsideAddressChange : public ProtocolRouter, public testing::WithParamInterface<const char *> {};

TEST_P(OutsideAddressChange, RunsTheProgramOnce) {
    SetDefaultsValue("portmap_check_seconds", "1");
    WriteFile("/var/tmp/on-address", "#!/bin/sh\necho \"$TOVUPF_ROUTER $TOVUPF_PREVIOUS_ADDRESS -> "
                                     "$TOVUPF_OUTSIDE_ADDRESS $TOVUPF_OUTSIDE_KIND\" >> /var/tmp/address-changes\n",
              0755);
    SetDefaultsValue("portmap_address_program", "/var/tmp/on-address");
    Routers(GetParam());
    Report report;
    ASSERT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.r->szError;
    Keep keep("/var/tmp/keep.log");
    // keep's first look at the address, before it changes.
    ASSERT_GE(Within(10, [&] { return keep.Lines().find("the outside address is 11.0.0.1") != std::string::npos; }), 0)
        << keep.Lines();
    std::string out;
    ASSERT_EQ(In("pfr", {"/bin/sh", "-c", "ip addr del 11.0.0.1/24 dev wan0 && ip addr add 11.0.0.5/24 dev wan0"}, &out),
              0)
        << out;
    EXPECT_GE(Within(8, [] { return !ReadFile("/var/tmp/address-changes").empty(); }), 0) << keep.Lines();
    sleep(3);  // more rounds: the program ran for the change, not for each look
    EXPECT_EQ(ReadFile("/var/tmp/address-changes"), "192.168.77.1 11.0.0.1 -> 11.0.0.5 public\n") << keep.Lines();
    EXPECT_NE(keep.Lines().find("the outside address changed from 11.0.0.1 to 11.0.0.5"), std::string::npos)
        << keep.Lines();
}

INSTANTIATE_TEST_SUITE_P(Reach, OutsideAddressChange, testing::Values("upnp", "pcp", "natpmp"),
                         [](const testing::TestParamInfo<const char *> &p) { return std::string(p.param); });

// The appliance's own address changes under a running keep (a second address on its link, the
// old one removed): the mappings follow at once, not at keep's next round.
class SecureModeOff : public ProtocolRouter {
protected:
    // Under secure mode the daemon refuses to remove the old address's mapping from the new one.
    SecureModeOff() { secureMode_ = false; }
};

TEST_F(SecureModeOff, KeepFollowsANewAddressOfTheAppliance) {
    SetDefaultsValue("portmap_check_seconds", "300");
    Routers("upnp");
    Report report;
    ASSERT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.r->szError;
    Keep keep("/var/tmp/keep.log");
    sleep(1);
    const std::string link = "l" + tag_;
    std::string out;
    ASSERT_EQ(tovutest::Run({"/bin/sh", "-c", "sysctl -q -w net.ipv4.conf." + link + ".promote_secondaries=1 && ip addr add "
                                    "192.168.77.21/24 dev " + link + " && ip addr del 192.168.77.11/24 dev " + link +
                                    " && ip route replace default via 192.168.77.1"},
                  &out),
              0)
        << out;
    double took = Within(12, [&] {
        return Forwards() == std::set<std::string>{"tcp 18080 192.168.77.21:8080"};
    });
    EXPECT_GE(took, 0) << Nft() << keep.Lines();
    EXPECT_LT(took, 10) << keep.Lines();
    EXPECT_NE(keep.Lines().find("this appliance changed: 192.168.77.21 towards 192.168.77.1"), std::string::npos)
        << keep.Lines();
}

// With nothing of ours to keep, keep says so once and stays for a change.
TEST_F(Reach, KeepWithNothingToKeepWaits) {
    SetDefaultsValue("portmap_check_seconds", "1");
    Routers("upnp");
    Keep keep("/var/tmp/keep.log");
    sleep(3);
    int status = keep.Stop();
    const std::string lines = keep.Lines();
    EXPECT_EQ(status, 0) << lines;
    std::size_t first = lines.find("nothing of ours to keep; waiting for a change");
    EXPECT_NE(first, std::string::npos) << lines;
    EXPECT_EQ(lines.find("nothing of ours to keep", first + 1), std::string::npos) << lines;
    EXPECT_NE(lines.find("stopped"), std::string::npos) << lines;
}

// IPv6: no translation, a pinhole on the inside address, for a rule made by pfctl with --ip6 (an
// address, or auto). The far side connects to it once it is open and not after it is closed.
TEST_F(Reach, Ipv6PinholeOpensTheInsideAddressAndClosesIt) {
    constexpr const char *kSelf6 = "2001:db8:1::11";
    struct {
        const char *method, *ip6;
    } const cases[] = {{"upnp", kSelf6}, {"pcp", "auto"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        Routers(c.method);
        unlink("/etc/portforward/rule.conf");
        std::string out;
        ASSERT_EQ(tovutest::Run({PFCTL_PATH, "rules", "add", "--sport", "8080", "--rport", "18080", "--proto", "tcp",
                                 "--ip6", c.ip6, "--router", kRouter},
                                &out),
                  0)
            << out;
        ASSERT_EQ(tovutest::Run({PFCTL_PATH, "apply", kRouter, "--src-ip", kSelf}, &out), 0) << out << DumpLogs();
        EXPECT_NE(out.find("applied (router ports 18080)\n  IPv6 [2001:db8:1::11]: applied (ports 8080 open)\n"),
                  std::string::npos)
            << out;
        std::vector<tovu::portmap::Mapping> state;
        ASSERT_TRUE(tovu::portmap::LoadState(&state));
        ASSERT_EQ(state.size(), 2u);
        const tovu::portmap::Mapping &pin = state[0].family == 6 ? state[0] : state[1];
        EXPECT_EQ(pin.family, 6);
        EXPECT_EQ(pin.host, kSelf6);
        EXPECT_FALSE(std::string(c.method) == "upnp" ? pin.pinhole.empty() : pin.nonce.empty());
        EXPECT_TRUE(ReachesFromFarSide(8080, 8080, kSelf6));
        EXPECT_TRUE(ReachesFromFarSide(18080, 8080));

        EXPECT_EQ(tovutest::Run({PFCTL_PATH, "mappings", kRouter, "--remove"}, &out), 0) << out;
        EXPECT_NE(out.find("removed 2 mappings of ours"), std::string::npos) << out;
        EXPECT_FALSE(ReachesFromFarSide(8080, 8080, kSelf6)) << Nft();
        EXPECT_FALSE(ReachesFromFarSide(18080, 8080)) << Nft();
    }
}

// A pinhole a killed run left asked for (the request went, the answer never came: no IGD id in
// our record) may be open: the next apply finishes it when the rule still wants it (one pinhole,
// its id recorded) and closes it when none does.
TEST_F(Reach, APinholeLeftAskingByAKillIsFinishedOrClosed) {
    constexpr const char *kSelf6 = "2001:db8:1::11";
    const std::string rule = "[six]\nenabled=1\nipv4=0\ns_port=8080\nprotocol name=tcp\ns_ip6=" + std::string(kSelf6) + "\n";
    const std::string none = "[web]\nenabled=1\ns_port=8081\nr_port=18081\nprotocol name=tcp\n";
    auto pinholes = [&] { return Pinholes().size(); };
    auto leftAsking = [&] {
        std::vector<tovu::portmap::Mapping> state;
        ASSERT_TRUE(tovu::portmap::LoadState(&state));
        ASSERT_EQ(state.size(), 1u);
        state[0].phase = tovu::portmap::Phase::Asking;
        state[0].pinhole.clear();
        ASSERT_TRUE(tovu::portmap::SaveState(kRouter, state));
    };
    auto records6 = [] {
        std::vector<tovu::portmap::Mapping> state;
        EXPECT_TRUE(tovu::portmap::LoadState(&state));
        std::vector<tovu::portmap::Mapping> six;
        for (const auto &m : state) {
            if (m.family == 6) { six.push_back(m); }
        }
        return six;
    };
    // PCP last: its daemon refuses to close a pinhole it renewed, which then lapses by itself.
    for (const char *method : {"upnp", "pcp"}) {
        SCOPED_TRACE(method);
        Routers(method);
        Report opened, closed, again, finished;
        ASSERT_EQ(Apply(rule, &opened), TOVUPF_APPLY_OK) << opened.Rule("six")->szReason;
        ASSERT_EQ(pinholes(), 1u) << Nft();
        leftAsking();
        EXPECT_EQ(Apply(none, &closed), TOVUPF_APPLY_OK) << closed.r->szError << DumpLogs();
        EXPECT_EQ(pinholes(), 0u) << Nft() << DumpLogs();
        EXPECT_TRUE(records6().empty());

        ASSERT_EQ(Apply(rule, &again), TOVUPF_APPLY_OK) << again.Rule("six")->szReason;
        leftAsking();
        EXPECT_EQ(Apply(rule, &finished), TOVUPF_APPLY_OK) << finished.Rule("six")->szReason6 << DumpLogs();
        EXPECT_EQ(Pinholes(), (std::multiset<std::string>{"tcp 8080 2001:db8:1::11"})) << Nft();
        EXPECT_TRUE(ReachesFromFarSide(8080, 8080, kSelf6));
        const auto six = records6();
        ASSERT_EQ(six.size(), 1u);
        EXPECT_EQ(six[0].phase, tovu::portmap::Phase::Held);
        EXPECT_FALSE(std::string(method) == "upnp" ? six[0].pinhole.empty() : six[0].nonce.empty());
        if (std::string(method) == "upnp") { EXPECT_EQ(TOVUPFMappingsRemove(kRouter), 1) << DumpLogs(); }
    }
}

// Only an address the outside can reach is opened: a unique local or link-local one, or one
// that is not this appliance's, is refused with the reason; the IPv4 side goes on.
TEST_F(Reach, Ipv6PinholeOnlyForAGlobalAddressOfOurOwn) {
    const std::string link = "l" + tag_;
    std::string out;
    ASSERT_EQ(tovutest::Run({"/bin/sh", "-c", "ip addr add fd00:77::11/64 dev " + link + " nodad"}, &out), 0) << out;
    Routers("upnp");
    struct {
        const char *ip6;
        const char *why;
    } const cases[] = {
        {"fd00:77::11", "unique local address"},
        {"fe80::11", "link-local"},
        {"2001:db8:1::99", "not an address of this appliance"},
        {"bogus", "not an IPv6 address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip6);
        Report report;
        EXPECT_EQ(Apply(std::string(kOneRule) + "s_ip6=" + c.ip6 + "\n", &report), TOVUPF_APPLY_FAILED);
        const TOVUPFRuleReport *r = report.Rule("web");
        EXPECT_EQ(r->nStatus6, TOVUPF_RULE_INVALID);
        EXPECT_NE(std::string(r->szReason6).find(c.why), std::string::npos) << r->szReason6;
        EXPECT_EQ(Forwards(), (std::set<std::string>{"tcp 18080 192.168.77.11:8080"})) << Nft();
    }
    // For IPv6 alone, nothing is mapped on IPv4.
    Report only;
    EXPECT_EQ(Apply("[v6]\nenabled=1\nipv4=0\ns_port=8080\nprotocol name=tcp\ns_ip6=auto\n", &only), TOVUPF_APPLY_OK)
        << only.Rule("v6")->szReason;
    EXPECT_STREQ(only.Rule("v6")->szHost6, "2001:db8:1::11");
    EXPECT_TRUE(Forwards().empty()) << Nft();
}

// A short pinhole lease outlived under keep, and one the router lost opened again; pfctl
// mappings lists it from our record, checked with the router.
TEST_F(Reach, KeepRenewsAShortPinholeAndReopensOneThatIsGone) {
    constexpr const char *kSelf6 = "2001:db8:1::11";
    SetDefaultsValue("portmap_renew_floor_seconds", "1");  // half the lease, not the floor
    Routers("upnp", "lease=4\n");
    Report report;
    ASSERT_EQ(Apply("[web]\nenabled=1\nipv4=0\ns_port=8080\nprotocol name=tcp\ns_ip6=auto\n", &report),
              TOVUPF_APPLY_OK)
        << report.Rule("web")->szReason;
    // The daemon writes the inside address as raw bytes.
    auto pinhole = [&] { return Nft().find("0x20010db8000100000000000000000011") != std::string::npos; };
    ASSERT_TRUE(pinhole()) << Nft();
    std::string out;
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "mappings", kRouter}, &out), 0) << out;
    EXPECT_NE(out.find("* tcp pinhole [2001:db8:1::11]:8080"), std::string::npos) << out;

    Keep keep("/var/tmp/keep.log");
    sleep(6);  // past the first lease
    EXPECT_TRUE(pinhole()) << Nft() << keep.Lines();
    EXPECT_TRUE(ReachesFromFarSide(8080, 8080, kSelf6)) << keep.Lines();

    std::vector<tovu::portmap::Mapping> state;
    ASSERT_TRUE(tovu::portmap::LoadState(&state));
    ASSERT_EQ(state.size(), 1u);
    const std::string id = state[0].pinhole;
    ASSERT_EQ(tovutest::Run({"/usr/bin/upnpc", "-6", "-u", "http://[2001:db8:1::1]:5000/rootDesc.xml", "-D", id}, &out), 0)
        << out;
    // keep may open it again at any moment from now: its line says it found it gone.
    EXPECT_GE(Within(5, [&] { return keep.Lines().find("was gone; opened again") != std::string::npos; }), 0)
        << keep.Lines();
    EXPECT_TRUE(pinhole()) << Nft();
}

// The check service on the far side, for as long as the holder lives.
class ReachService {
public:
    ReachService(const std::string &ns, std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {"/usr/bin/ip", "netns", "exec", ns, REACH_SERVICE_PATH, "--listen",
                                         "11.0.0.2:7777"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        pid_ = StartProgram(argv, "/dev/null");
        std::string out;
        for (int i = 0; i < 100; ++i) {
            if (tovutest::Run({"/usr/bin/ip", "netns", "exec", ns, "/bin/sh", "-c", "ss -ltn | grep -q 11.0.0.2:7777"},
                              &out) == 0) {
                break;
            }
            usleep(20 * 1000);
        }
    }
    ~ReachService() {
        kill(pid_, SIGTERM);
        WaitProgram(pid_);
    }

private:
    pid_t pid_ = -1;
};

int PfctlReach(std::string *out) { return tovutest::Run({PFCTL_PATH, "reach", kRouter}, out); }

// On a public router the forward reaches the appliance from outside: pfctl listens on the inside
// port for the check, and a rule the router does not hold is not reachable.
TEST_F(Reach, ReachFromOutside) {
    std::string out;
    Routers("upnp");
    Report report;
    ASSERT_EQ(Apply(std::string(kOneRule) + "[games]\nenabled=1\ns_port=19000\nr_port=29000\nprotocol name=udp\n",
                    &report),
              TOVUPF_APPLY_OK);
    EXPECT_EQ(PfctlReach(&out), 6) << out;
    EXPECT_NE(out.find("no check service is set"), std::string::npos) << out;

    SetDefaultsValue("portmap_reach_service", "11.0.0.2:7777");
    EXPECT_EQ(PfctlReach(&out), 5) << out;  // nobody there yet
    EXPECT_NE(out.find("is unknown"), std::string::npos) << out;

    ReachService service("pfw" + tag_, {"--per-minute", "2"});
    EXPECT_EQ(PfctlReach(&out), 0) << out << Nft();
    EXPECT_NE(out.find("rule web: reachable"), std::string::npos) << out;
    EXPECT_NE(out.find("rule games: reachable"), std::string::npos) << out;
    EXPECT_NE(out.find("sees this appliance come from 11.0.0.1"), std::string::npos) << out;

    // A rule added since: the router does not forward it.
    WriteFile("/etc/portforward/rule.conf", ReadFile("/etc/portforward/rule.conf") +
                                                "[late]\nenabled=1\ns_port=8082\nr_port=18082\nprotocol name=tcp\n");
    EXPECT_EQ(PfctlReach(&out), 1) << out;
    EXPECT_NE(out.find("rule late: not reachable"), std::string::npos) << out;
    // A few requests a minute from one address; then the service says it is busy.
    EXPECT_EQ(PfctlReach(&out), 5) << out;
    EXPECT_NE(out.find("too many requests"), std::string::npos) << out;
}

// The pinholes are checked too, from the address they open: the service connects back to it on
// the rule's inside port. Each family has its line; a service without an IPv6 address cannot
// tell about the pinholes.
TEST_F(Reach, ReachChecksEachFamily) {
    constexpr const char *kSelf6 = "2001:db8:1::11";
    Routers("upnp");
    Report report;
    ASSERT_EQ(Apply(std::string(kOneRule) + "s_ip6=" + kSelf6 +
                        "\n[v6]\nenabled=1\nipv4=0\ns_port=8090\nprotocol name=tcp\ns_ip6=auto\n",
                    &report),
              TOVUPF_APPLY_OK)
        << report.r->szError;
    ReachService service("pfw" + tag_, {"--listen", "[2001:db8:ff::2]:7777"});
    std::string out;
    SetDefaultsValue("portmap_reach_service", "11.0.0.2:7777");
    EXPECT_EQ(PfctlReach(&out), 5) << out;
    EXPECT_NE(out.find("rule web: reachable\n"), std::string::npos) << out;
    EXPECT_NE(out.find("IPv6 [2001:db8:1::11]: unknown: portmap_reach_service names no IPv6 address"),
              std::string::npos)
        << out;

    SetDefaultsValue("portmap_reach_service", "11.0.0.2:7777, [2001:db8:ff::2]:7777");
    EXPECT_EQ(PfctlReach(&out), 0) << out << Nft();
    EXPECT_NE(out.find("rule web: reachable\n  IPv6 [2001:db8:1::11]: reachable\n"), std::string::npos) << out;
    EXPECT_NE(out.find("rule v6: for IPv6 alone\n  IPv6 [2001:db8:1::11]: reachable\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("sees this appliance come from 2001:db8:1::11"), std::string::npos) << out;

    // One pinhole closed behind our back: that side of its rule is not reachable, the rest is.
    std::vector<tovu::portmap::Mapping> state;
    ASSERT_TRUE(tovu::portmap::LoadState(&state));
    std::string id;
    for (const auto &m : state) {
        if (m.family == 6 && m.internal == 8080) { id = m.pinhole; }
    }
    ASSERT_EQ(tovutest::Run({"/usr/bin/upnpc", "-6", "-u", "http://[2001:db8:1::1]:5000/rootDesc.xml", "-D", id}, &out), 0)
        << out;
    EXPECT_EQ(PfctlReach(&out), 1) << out;
    EXPECT_NE(out.find("rule web: reachable\n  IPv6 [2001:db8:1::11]: not reachable: nothing answered on "
                       "8080/tcp from outside\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("rule v6: for IPv6 alone\n  IPv6 [2001:db8:1::11]: reachable\n"), std::string::npos)
        << out;

    // A router that translates IPv6 too: the service would connect back to the router, not to the
    // pinhole's address, so it cannot tell.
    ASSERT_EQ(In("pfr", {"/usr/sbin/nft", "add rule inet miniupnpd postrouting meta nfproto ipv6 oifname wan0 masquerade"},
                 &out),
              0)
        << out;
    EXPECT_EQ(PfctlReach(&out), 5) << out;
    EXPECT_NE(out.find("IPv6 [2001:db8:1::11]: unknown: the check service sees the request come from 2001:db8:ff::1, "
                       "not from 2001:db8:1::11"),
              std::string::npos)
        << out;
}

// The router that hides its provider's NAT passes every table check; from outside nothing
// reaches the appliance.
TEST_F(HiddenBehindProvider, ReachSaysNotReachable) {
    Routers("upnp");
    SetDefaultsValue("portmap_reach_service", "11.0.0.2:7777");
    ReachService service("pfw" + tag_);
    Report report;
    ASSERT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.r->szError;
    std::string out;
    EXPECT_EQ(PfctlReach(&out), 1) << out;
    EXPECT_NE(out.find("rule web: not reachable"), std::string::npos) << out;
}

// Pinhole ids the router answers: one that is no id, or one our record already holds for another
// pinhole, cannot be renewed or closed later; the pinhole is reported, not claimed.
TEST_F(Reach, PinholeIdsThatAreNotOnesAreNotClaimed) {
    struct {
        const char *id;
        const char *said;
        std::size_t asking;  // pinholes the router may hold under an id we cannot use: ours to close later
    } const cases[] = {{"7", "which our record holds for another pinhole", 1}, {"x<7>", "which is not one", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // Listening on both families at one port: the description over IPv4, pinholes over IPv6.
        HostileIgd igd({"--bind", "::", "--pinhole-id", c.id});
        WriteFile("/etc/portforward/router.conf", std::string("[") + kRouter + "]\nmethod=upnp\nupnp_url=" + igd.Url() +
                                                      "\nrouter_ip6=2001:db8:1::11\n");
        auto start = std::chrono::steady_clock::now();
        Report report;
        EXPECT_EQ(Apply("[web]\nenabled=1\nipv4=0\ns_port=8080-8081\nprotocol name=tcp\ns_ip6=2001:db8:1::11\n", &report),
                  TOVUPF_APPLY_UNCONFIRMED);
        EXPECT_LT(Seconds(start), kDeadlineMs / 1000.0 * 4);
        const TOVUPFRuleReport *r = report.Rule("web");
        EXPECT_EQ(r->nStatus6, TOVUPF_RULE_NOT_CONFIRMED);
        EXPECT_NE(std::string(r->szReason6).find(c.said), std::string::npos) << r->szReason6;
        EXPECT_NE(HostileIgd::Log().find("AddPinhole InternalClient=2001:db8:1::11 InternalPort=8080"), std::string::npos)
            << HostileIgd::Log();
        EXPECT_NE(HostileIgd::Log().find("from=2001:db8:1::11"), std::string::npos) << HostileIgd::Log();
        std::vector<tovu::portmap::Mapping> state;
        ASSERT_TRUE(tovu::portmap::LoadState(&state));
        EXPECT_EQ(std::count_if(state.begin(), state.end(),
                                [](const auto &m) { return m.phase == tovu::portmap::Phase::Asking && m.pinhole.empty(); }),
                  static_cast<long>(c.asking));
        unlink("/var/tmp/hostile-igd.log");
        unlink("/var/lib/portforward/portmap.state");
    }
}

// A check service of the test's own on loopback, for one web rule on port 18080: the listener.
int FakeReachService() {
    int port = 0;
    int listener = LoopbackListener(&port);
    if (listener < 0) { return -1; }
    SetDefaultsValue("portmap_reach_service", "127.0.0.1:" + std::to_string(port));
    WriteFile("/etc/portforward/router.conf", "[127.0.0.1]\nmethod=natpmp\n");
    WriteFile("/etc/portforward/rule.conf", "[web]\nenabled=1\nr_ip=127.0.0.1\ns_port=8080\nr_port=18080\n"
                                            "protocol name=tcp\n");
    return listener;
}

// The next request, read to its empty line: its connection, or -1.
int TakeReachRequest(int listener) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char buf[512];
    ssize_t n = 0;
    while (c >= 0 && request.find("\n\n") == std::string::npos && (n = recv(c, buf, sizeof buf, 0)) > 0) {
        request.append(buf, static_cast<std::size_t>(n));
    }
    return c;
}

// A check service is a peer on the internet: what it says is shown with its control bytes
// escaped, whether it names the address it saw or answers with words of its own.
TEST(ReachServiceText, IsShownEscaped) {
    const int listener = FakeReachService();
    ASSERT_GE(listener, 0);
    const char *answers[] = {"FROM 11.0.0.1\x1b]0;owned\x07\ntcp 18080 silent\nEND\n",
                             "\x1b[2J\x1b[Hall fine, reachable\n"};
    for (const char *answer : answers) {
        SCOPED_TRACE(answer);
        std::thread service([&] {
            int c = TakeReachRequest(listener);
            if (c < 0) { return; }
            send(c, answer, std::strlen(answer), MSG_NOSIGNAL);
            close(c);
        });
        std::string out;
        tovutest::Run({PFCTL_PATH, "reach", "127.0.0.1"}, &out);
        service.join();
        EXPECT_NE(out.find("\\x1b"), std::string::npos) << out;
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
        EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    }
    close(listener);
}

// A check service that takes the request and then says nothing, or says more than any answer
// holds, is given up on within the deadline: the rule's reach is unknown, never reachable.
TEST(ReachServiceText, SilenceOrAFloodIsUnknown) {
    const int listener = FakeReachService();
    ASSERT_GE(listener, 0);
    struct Case {
        const char *name;
        std::string answer;  // sent, then the connection is held until pfctl closes it
        const char *said;
    };
    const Case cases[] = {{"Silent", "", "no answer within"},
                          {"Flood", std::string(70000, 'x') + "\n", "more than a reach answer holds"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::thread service([&] {
            int fd = TakeReachRequest(listener);
            if (fd < 0) { return; }
            char buf[512];
            if (!c.answer.empty()) { send(fd, c.answer.data(), c.answer.size(), MSG_NOSIGNAL); }
            while (recv(fd, buf, sizeof buf, 0) > 0) {}
            close(fd);
        });
        std::string out;
        int rc = tovutest::Run({PFCTL_PATH, "reach", "127.0.0.1"}, &out);
        service.join();
        EXPECT_EQ(rc, 5) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_NE(out.find("rule web: unknown"), std::string::npos) << out;
    }
    close(listener);
}

}  // namespace
