// Whether the appliance can be reached, not only whether the router's table holds its rules:
// the router's outside address and what it means, the protocols chosen and judged as they
// answer, against the real daemon in namespaces (a provider's NAT in front of it where the
// test says so) and a hostile IGD of the tests for what the daemon never answers.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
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

constexpr const char *kOneRule = "[web]\nenabled=1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n";

// The IGD of tests/support/hostile_igd.py on 127.0.0.1, for as long as the holder lives.
class HostileIgd {
public:
    explicit HostileIgd(std::vector<std::string> args) {
        const std::string portFile = "/var/tmp/hostile-igd.port";
        unlink(portFile.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<std::string> argv = {"/usr/bin/python3", TOVU_SOURCE_DIR "/tests/support/hostile_igd.py",
                                             "--port-file", portFile, "--log", kLog};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char *> raw;
            for (std::string &a : argv) { raw.push_back(a.data()); }
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        for (int i = 0; i < 300 && ReadFile(portFile).empty(); ++i) { usleep(10 * 1000); }
        port_ = ReadFile(portFile);
    }
    ~HostileIgd() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string Url() const { return "http://127.0.0.1:" + port_ + "/rootDesc.xml"; }
    // The actions it was asked, a line each.
    static std::string Log() { return ReadFile(kLog); }

private:
    static constexpr const char *kLog = "/var/tmp/hostile-igd.log";
    pid_t pid_ = -1;
    std::string port_;
};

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
        TOVUPFApplyOptions options{};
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

}  // namespace
