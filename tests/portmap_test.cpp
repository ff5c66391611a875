// Mapping ports on a real router daemon (miniupnpd) in network namespaces that each test makes
// inside its sandbox, by UPnP IGD, NAT-PMP and PCP; checked through the daemon's own firewall
// rules and by connections from the far side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "portmap/portmap.h"
#include "support/files.h"
#include "support/hostile_portmap.h"
#include "support/protocol_router_fixture.h"
#include "support/programs.h"
#include "support/http_server.h"
#include "support/routerdb_files.h"
#include "support/syslog_capture.h"

namespace {

using namespace tovutest;


// Four sections, of which three are enabled. "web" gives one mapping, "games" three UDP ones
// (29000 to 19000 and so on) and "old" two, as "all" means TCP and UDP on 17000: six mappings in
// total.
constexpr const char *kRules =
    "[web]\nenabled=1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n"
    "[games]\nenabled=1\ns_ip=192.168.77.11\ns_port=19000-19002\nr_port=29000-29002\nprotocol name=udp\n"
    "[old]\nenabled=1\ns_port=7000\nr_port=17000\nprotocol name=all\n"
    "[off]\nenabled=0\ns_port=3389\nr_port=13389\nprotocol name=tcp\n";

// A router's restart as its epoch tells it: granted at epoch 100, 40 s ago by our clock.
TEST(RouterEpoch, TellsARestartFromAClockThatRunsALittleSlow) {
    tovu::portmap::Mapping m;
    m.epoch = 100;
    m.lifetime = 3600;
    const long long now = 1'000'000;
    m.expires = now - 40 + m.lifetime;
    struct {
        uint32_t epochNow;
        bool restarted;
    } const cases[] = {
        {140, false},  // in step
        {134, false},  // 7/8 of the time passed, within the slack
        {133, false},
        {132, true},   // more than 2 s behind 7/8 of it
        {5, true},     // started again
        {99, true},    // went back at all
        {100, false},  // stood still: some routers answer one epoch for ever, which tells nothing
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tovu::portmap::EpochWentBack(m, c.epochNow, now), c.restarted) << c.epochNow;
    }
    m.epoch = 0;
    EXPECT_FALSE(tovu::portmap::EpochWentBack(m, 0, now));  // stuck at 0
    m.epoch = 5;
    EXPECT_TRUE(tovu::portmap::EpochWentBack(m, 5, now));   // the router's first minute: restarted since
}

// A router of tests/support (igd_router.py) on 127.0.0.1 that answers what the test needs, started
// with args.
class ScriptedRouter {
public:
    ScriptedRouter(const char *script, const std::vector<std::string> &args) {
        unlink(kReady);
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<std::string> argv = {"/usr/bin/python3", script, "--ready", kReady};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char *> raw;
            for (std::string &a : argv) { raw.push_back(a.data()); }
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        for (int i = 0; i < 500 && !tovutest::FileExists(kReady); ++i) { usleep(10 * 1000); }
    }
    ~ScriptedRouter() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool Ready() const { return tovutest::FileExists(kReady); }
    // What it wrote when it was ready (the IGD: its port).
    std::string ReadyText() const { return ReadFile(kReady); }

private:
    static constexpr const char *kReady = "/tmp/scripted-router.ready";
    pid_t pid_ = -1;
};

// keep's next round comes when the soonest of our mappings is due, also right after it applied
// the rules again on a router that restarted: a long lease recorded last must not hide a short one.
TEST(KeepRound, WaitsForTheSoonestLeaseAlsoAfterARestart) {
    tovutest::HostilePortmap router;
    ASSERT_TRUE(router.Start({.leaseCap = 40, .capPort = 18080}));
    tovutest::SetDefaultsValue("portmap_renew_floor_seconds", "1");  // half the lease, not the floor
    WriteFile("/etc/portforward/router.conf", "[127.0.0.1]\nmethod=natpmp\nlease=3600\n");
    WriteFile("/etc/portforward/rule.conf",
              "[short]\nenabled=1\nr_ip=127.0.0.1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n"
              "[long]\nenabled=1\nr_ip=127.0.0.1\ns_port=8081\nr_port=18081\nprotocol name=tcp\n");
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    options.szRouter = "127.0.0.1";
    Report report;
    ASSERT_EQ(TOVUPFApplyRouter(&options, &report.r), TOVUPF_APPLY_OK) << TOVUPFErrorLast()->szMessage;
    ASSERT_EQ(report.r->nApplied, 2);

    int next = 0;
    ASSERT_EQ(TOVUPFMappingsRenew("127.0.0.1", &next), 0) << TOVUPFErrorLast()->szMessage;
    EXPECT_GE(next, 18);
    EXPECT_LE(next, 20);  // half of the 40 s granted

    router.Restart();
    ASSERT_EQ(TOVUPFMappingsRenew("127.0.0.1", &next), 1) << TOVUPFErrorLast()->szMessage << tovutest::DumpLogs();
    EXPECT_GE(next, 18);
    EXPECT_LE(next, 20);
}

// A protocol run has a deadline of its own (portmap_run_timeout), whatever each exchange's: an
// IGD whose mapping list never ends, each entry well within the exchange's deadline, holds it
// (and the lock) no longer.
TEST(ProtocolRun, EndsWithinItsOwnDeadlineAgainstAnEndlessListing) {
    ScriptedRouter igd(IGD_ROUTER_SCRIPT, {"--list-delay-ms", "50"});
    ASSERT_TRUE(igd.Ready());
    tovutest::SetDefaultsValue("portmap_run_timeout", "2");
    WriteFile("/etc/portforward/router.conf", "[127.0.0.1]\nmethod=upnp\nupnp_url=http://127.0.0.1:" +
                                                  std::to_string(std::atoi(igd.ReadyText().c_str())) +
                                                  "/rootDesc.xml\n");
    WriteFile("/etc/portforward/rule.conf",
              "[web]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=8080\nr_port=18080\nprotocol name=tcp\n");
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    options.szRouter = "127.0.0.1";
    Report report;
    auto start = std::chrono::steady_clock::now();

    EXPECT_EQ(TOVUPFApplyRouter(&options, &report.r), TOVUPF_APPLY_FAILED);

    double took = Seconds(start);
    EXPECT_GT(took, 1.5);
    EXPECT_LT(took, 2.5);
    EXPECT_EQ(report.r->nError, TOVUPF_E_TIMEOUT);
    EXPECT_NE(std::string(report.r->szError).find("within its 2 s (portmap_run_timeout)"), std::string::npos)
        << report.r->szError;
    EXPECT_EQ(report.r->nApplied, 0);
}

// Runs one body for each protocol. The parameter is the word written as method= in router.conf,
// and the same word is expected back in the report and in the tool's output.
class EachMethod : public ProtocolRouter, public testing::WithParamInterface<const char *> {};

TEST_P(EachMethod, HoldsExactlyTheEnabledRulesAndLeavesOthersAlone) {
    const std::string method = GetParam();
    Routers(method);
    // Both foreign mappings are made by UPnP whatever method is under test. The second points at
    // this very host, so telling ours from others by address alone would wrongly remove it.
    Upnpc(true, kOtherHost, 20000, 20000, "tcp", "another host");
    Upnpc(false, kSelf, 20001, 20001, "tcp", "made by hand");
    Report first;
    ASSERT_EQ(Apply(kRules, &first), TOVUPF_APPLY_OK) << first.r->szError << tovutest::DumpLogs();
    EXPECT_EQ(std::string(first.r->szMethod), method);
    // The disabled rule "off" is not reported, which leaves web, games and old.
    ASSERT_EQ(first.r->nRules, 3);
    EXPECT_STREQ(first.Rule("games")->szRouterPorts, "29000-29002");
    EXPECT_STREQ(first.Rule("old")->szProto, "all");

    // "old" is dropped: our mapping of it is stale, everything else stays.
    std::string rules = std::regex_replace(std::string(kRules), std::regex("\\[old\\]\nenabled=1"), "[old]\nenabled=0");
    WriteFile("/etc/portforward/rule.conf", rules);
    std::string out;
    // The second application goes through the command line tool, which takes the rules from the
    // rule.conf just written, so the stale mapping has to be recognised by another process than
    // the one that made it.
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "apply", kRouter, "--src-ip", kSelf}, &out), 0) << out;
    EXPECT_NE(out.find(method + ": removed our stale mapping 17000/tcp"), std::string::npos) << out;
    EXPECT_NE(out.find("rule web: applied (router ports 18080)"), std::string::npos) << out;
    EXPECT_NE(out.find("rule games: applied (router ports 29000-29002)"), std::string::npos) << out;
    // Port 17000 is missing for both protocols, the range keeps its offset (29002 goes to 19002),
    // and the two mappings made by hand are still there.
    std::set<std::string> want = {"tcp 18080 192.168.77.11:8080", "udp 29000 192.168.77.11:19000",
                                  "udp 29001 192.168.77.11:19001", "udp 29002 192.168.77.11:19002",
                                  "tcp 20000 192.168.77.12:20000", "tcp 20001 192.168.77.11:20001"};
    EXPECT_EQ(Forwards(), want) << Nft();
    // The firewall listing only shows that the rule exists. This shows that a connection really
    // gets through it.
    EXPECT_TRUE(ReachesFromFarSide(18080, 8080));
}

// A mapping that is already right is renewed where it stands on a second run, never removed
// first: the daemon's own log shows the removal of the dropped rule's mapping and no other.
TEST_P(EachMethod, RenewsMappingsThatAreRightInPlace) {
    const std::string method = GetParam();
    Routers(method);
    Report first;
    ASSERT_EQ(Apply(kRules, &first), TOVUPF_APPLY_OK) << first.r->szError << tovutest::DumpLogs();
    const std::size_t seen = ReadFile(dir_ + "/log").size();
    std::string rules = std::regex_replace(std::string(kRules), std::regex("\\[old\\]\nenabled=1"), "[old]\nenabled=0");
    Report second;

    ASSERT_EQ(Apply(rules, &second), TOVUPF_APPLY_OK) << second.r->szError << tovutest::DumpLogs();

    std::string log = ReadFile(dir_ + "/log").substr(seen);
    std::set<std::string> removed;
    std::regex removal(R"((?:removing redirect rule port |(?:TCP|UDP) port )(\d+)(?: mapping removed| (?:TCP|UDP)))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), removal); it != std::sregex_iterator(); ++it) {
        removed.insert((*it)[1]);
    }
    EXPECT_EQ(removed, (std::set<std::string>{"17000"})) << log;
    EXPECT_EQ(second.r->nApplied, 2);
    EXPECT_EQ(Forwards().count("tcp 18080 192.168.77.11:8080"), 1u) << Nft();
}

INSTANTIATE_TEST_SUITE_P(Methods, EachMethod, testing::Values("upnp", "natpmp", "pcp"));

// The router misbehaving, refusing or granting less: each gives a clear error within the deadline,
// and nothing the router does not hold is reported as applied.
struct BadCase {
    const char *name;
    const char *method;
    const char *setup;  // what is done to the router first
    const char *rules;
    int result;
    int status;
    const char *reason;  // part of the rule's reason (or of the run's error when the rule is not sent)
    int code;            // TOVUPF_E_*: the rule's cause (or the run's error when the rule is not sent)
};

constexpr const char *kOneRule = "[web]\nenabled=1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n";
// Asks for a mapping to the other LAN host while the request itself comes from this one, which all
// three protocols are expected to refuse.
constexpr const char *kForOther = "[web]\nenabled=1\ns_ip=192.168.77.12\ns_port=8080\nr_port=18080\nprotocol name=tcp\n";
constexpr const char *kLowPort = "[web]\nenabled=1\ns_port=8080\nr_port=80\nprotocol name=tcp\n";

const BadCase kBadCases[] = {
    {"UpnpDaemonDown", "upnp", "down", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "cannot connect", TOVUPF_E_UNREACHABLE},
    {"NatpmpDaemonDown", "natpmp", "down", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "NAT-PMP", TOVUPF_E_UNREACHABLE},
    {"PcpDaemonDown", "pcp", "down", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT, "PCP", TOVUPF_E_UNREACHABLE},
    {"UpnpPortsDropped", "upnp", "drop", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "within 300 ms", TOVUPF_E_TIMEOUT},
    {"NatpmpPortsDropped", "natpmp", "drop", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "within 300 ms", TOVUPF_E_TIMEOUT},
    {"PcpPortsDropped", "pcp", "drop", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "within 300 ms", TOVUPF_E_TIMEOUT},
    {"UpnpFrozen", "upnp", "freeze", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "within 300 ms", TOVUPF_E_TIMEOUT},
    {"NatpmpFrozen", "natpmp", "freeze", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "within 300 ms", TOVUPF_E_TIMEOUT},
    {"PcpFrozen", "pcp", "freeze", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "within 300 ms", TOVUPF_E_TIMEOUT},
    {"UpnpPortHeldByOtherHost", "upnp", "held", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_REFUSED,
     "held by 192.168.77.12:8080", TOVUPF_E_CONFLICT},
    {"NatpmpPortHeldByOtherHost", "natpmp", "held", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_REFUSED,
     "in place of 18080", TOVUPF_E_REFUSED},
    {"PcpPortHeldByOtherHost", "pcp", "held", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_REFUSED,
     "in place of 18080", TOVUPF_E_REFUSED},
    // The daemon's secure mode answers 718 for a host other than the asking one on a free port:
    // a refusal of the host, not a conflict over the port.
    {"UpnpSecureMode", "upnp", "", kForOther, TOVUPF_APPLY_FAILED, TOVUPF_RULE_REFUSED,
     "its secure mode", TOVUPF_E_REFUSED},
    {"NatpmpOnlyItself", "natpmp", "", kForOther, TOVUPF_APPLY_FAILED, TOVUPF_RULE_REFUSED,
     "only to the host", TOVUPF_E_UNSUPPORTED},
    {"PcpSecureMode", "pcp", "", kForOther, TOVUPF_APPLY_FAILED, TOVUPF_RULE_REFUSED,
     "refused 18080/tcp", TOVUPF_E_REFUSED},
    {"UpnpOutsideAllowRules", "upnp", "", kLowPort, TOVUPF_APPLY_FAILED, TOVUPF_RULE_REFUSED, "606", TOVUPF_E_REFUSED},
    {"NatpmpOutsideAllowRules", "natpmp", "", kLowPort, TOVUPF_APPLY_FAILED, TOVUPF_RULE_REFUSED,
     "in place of 80", TOVUPF_E_REFUSED},
    {"PcpOutsideAllowRules", "pcp", "", kLowPort, TOVUPF_APPLY_FAILED, TOVUPF_RULE_REFUSED,
     "in place of 80", TOVUPF_E_REFUSED},
    {"UpnpGarbageDescription", "upnp", "garbage", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "names no WAN connection service", TOVUPF_E_BAD_ANSWER},
    {"UpnpHugeDescription", "upnp", "huge", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "more than 65536 bytes", TOVUPF_E_TOO_LARGE},
    {"UpnpSilentDescriptionServer", "upnp", "silent", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "within 300 ms", TOVUPF_E_TIMEOUT},
    {"UpnpControlFallsSilent", "upnp", "silentcontrol", kOneRule, TOVUPF_APPLY_FAILED, TOVUPF_RULE_NOT_SENT,
     "within 300 ms", TOVUPF_E_TIMEOUT},
    // Read as the web way reads them: no trailing letters, no falling back to s_port.
    {"PortWithLetters", "upnp", "", "[web]\nenabled=1\ns_port=8080abc\nr_port=18080\nprotocol name=tcp\n",
     TOVUPF_APPLY_FAILED, TOVUPF_RULE_INVALID, "\"8080abc\" is not a port", TOVUPF_E_INVALID},
    {"NoRouterPort", "natpmp", "", "[web]\nenabled=1\ns_port=8080\nprotocol name=tcp\n", TOVUPF_APPLY_FAILED,
     TOVUPF_RULE_INVALID, "r_port: missing", TOVUPF_E_INVALID},
    {"HostIsMulticast", "upnp", "", "[web]\nenabled=1\ns_ip=224.0.0.1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n",
     TOVUPF_APPLY_FAILED, TOVUPF_RULE_INVALID, "names no single host", TOVUPF_E_INVALID},
    {"RangeBeyondTheCap", "natpmp", "", "[web]\nenabled=1\ns_port=1000-1100\nr_port=18000-18100\nprotocol name=all\n",
     TOVUPF_APPLY_FAILED, TOVUPF_RULE_INVALID, "a rule may map at most 128", TOVUPF_E_TOO_LARGE},
};

// GoogleTest finds this by argument type, so it must stay in the namespace of BadCase. Without it
// a failure would print the parameter as raw bytes.
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class BadInput : public ProtocolRouter, public testing::WithParamInterface<BadCase> {};

TEST_P(BadInput, ClearErrorWithinTheDeadlineAndNothingClaimed) {
    const BadCase &c = GetParam();
    const std::string setup = c.setup;
    std::string url = kDescUrl;
    tovutest::HttpServer hostile;
    int silent = -1;
    if (setup == "down") {
        ASSERT_EQ(Router("stop"), 0);
    } else if (setup == "drop") {
        std::string out;
        ASSERT_EQ(In("pfr", {"/usr/sbin/nft", "add table inet cut; add chain inet cut in { type filter hook input "
                                              "priority -10; }; add rule inet cut in tcp dport 5000 drop; add rule "
                                              "inet cut in udp dport 5351 drop"},
                     &out),
                  0)
            << out;
    } else if (setup == "freeze") {
        stopped_pid_ = std::atoi(ReadFile(dir_ + "/pid").c_str());
        ASSERT_GT(stopped_pid_, 0);
        ASSERT_EQ(kill(stopped_pid_, SIGSTOP), 0);
    } else if (setup == "held") {
        Upnpc(true, kOtherHost, 18080, 8080, "tcp", "another host");
    } else if (setup == "garbage" || setup == "huge") {
        ASSERT_TRUE(hostile.Start());
        hostile.AddPage("garbage", "<?xml version=\"1.0\"?><root><device><<<serviceList>&&&</root");
        url = setup == "garbage" ? hostile.Url("/page/garbage") : hostile.Url("/big/200000");
    }
    if (setup == "silent" || setup == "silentcontrol") {
        // Takes the connection and never answers.
        silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(silent, 4), 0);
        getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len);
        url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/rootDesc.xml";
    }
    if (setup == "silentcontrol") {
        // The router's real description, its control address moved to the server that never
        // answers: the description comes, then every request stalls.
        tovu::portmap::Http desc;
        tovu::Failure error;
        ASSERT_TRUE(tovu::portmap::HttpGet(kDescUrl, 1000, 65536, &desc, &error)) << error.text;
        std::string silentBase = url.substr(0, url.rfind('/'));
        std::string xml = std::regex_replace(desc.body, std::regex("<controlURL>/"), "<controlURL>" + silentBase + "/");
        ASSERT_TRUE(hostile.Start());
        hostile.AddPage("rootDesc.xml", xml);
        url = hostile.Url("/page/rootDesc.xml");
    }
    WriteFile("/etc/portforward/router.conf",
              std::string("[") + kRouter + "]\nmethod=" + c.method + "\nupnp_url=" + url + "\n");
    std::set<std::string> before = setup == "down" || setup == "freeze" ? std::set<std::string>{} : Forwards();
    auto start = std::chrono::steady_clock::now();
    Report report;
    EXPECT_EQ(Apply(c.rules, &report), c.result);
    double took = Seconds(start);
    if (stopped_pid_ > 0) {
        kill(stopped_pid_, SIGCONT);
        stopped_pid_ = -1;
    }
    if (silent >= 0) { close(silent); }
    EXPECT_LT(took, kDeadlineMs / 1000.0 * 2 + 0.3);
    ASSERT_EQ(report.r->nRules, 1);
    const TOVUPFRuleReport &rule = *TOVUPFApplyReportRule(report.r, 0);
    EXPECT_EQ(rule.nStatus, c.status) << rule.szReason;
    std::string why = std::string(rule.szReason) + " | " + report.r->szError;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    // The same in a code, so no caller reads it out of the words; the call's last error is the run's.
    EXPECT_EQ(rule.nStatus == TOVUPF_RULE_NOT_SENT ? report.r->nError : rule.nCause, c.code) << why;
    EXPECT_EQ(TOVUPFErrorLast()->nCode, report.r->nError);
    EXPECT_STREQ(TOVUPFErrorLast()->szMessage, report.r->szError);
    // What the router holds: nothing for the rule as asked; another host's mapping untouched.
    std::set<std::string> after = Forwards();
    EXPECT_EQ(after.count("tcp 18080 192.168.77.11:8080"), 0u) << Nft();
    EXPECT_EQ(after.count("tcp 80 192.168.77.11:8080"), 0u) << Nft();
    for (const std::string &f : before) { EXPECT_EQ(after.count(f), 1u) << f; }
    // A port granted in place of the one asked is taken away again.
    EXPECT_STREQ(rule.szRouterPorts, "");
    for (const std::string &f : after) { EXPECT_EQ(before.count(f), 1u) << f << "\n" << Nft(); }
}

INSTANTIATE_TEST_SUITE_P(Router, BadInput, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase> &p) { return std::string(p.param.name); });

// The protocol text by its first letters, as on the web way: anything but tcp... and udp... is
// both. Two rules asking for one outside port: the later is refused, naming the earlier.
TEST_F(ProtocolRouter, RulesReadAsEveryWayReadsThem) {
    Routers("upnp");
    Report report;
    EXPECT_EQ(Apply("[both]\nenabled=1\ns_port=8080\nr_port=18080\nprotocol name=bogus\n"
                    "[tcpish]\nenabled=1\ns_port=8081\nr_port=18081\nprotocol name=TCP_UDP\n"
                    "[again]\nenabled=1\ns_port=9079-9080\nr_port=18079-18080\nprotocol name=udp\n",
                    &report),
              TOVUPF_APPLY_FAILED);
    ASSERT_EQ(report.r->nRules, 3);
    EXPECT_EQ(report.Rule("both")->nStatus, TOVUPF_RULE_APPLIED) << report.Rule("both")->szReason;
    EXPECT_STREQ(report.Rule("both")->szProto, "all");
    EXPECT_STREQ(report.Rule("tcpish")->szProto, "tcp");
    EXPECT_EQ(report.Rule("again")->nStatus, TOVUPF_RULE_INVALID);
    EXPECT_EQ(report.Rule("again")->nCause, TOVUPF_E_CONFLICT);
    EXPECT_STREQ(report.Rule("again")->szReason, "outside port 18080/udp is asked for by rule both too");
    EXPECT_EQ(Forwards(), (std::set<std::string>{"tcp 18080 192.168.77.11:8080", "udp 18080 192.168.77.11:8080",
                                                 "tcp 18081 192.168.77.11:8081"}))
        << Nft();
}

TEST_F(ProtocolRouter, ShorterLeaseIsRecordedAsGranted) {
    Routers("pcp", "lease=100000\n");
    Report report;
    ASSERT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.r->szError;
    std::vector<tovu::portmap::Mapping> state;
    ASSERT_TRUE(tovu::portmap::LoadState(&state));
    ASSERT_EQ(state.size(), 1u);
    // The state must hold what was granted and not what was asked: with 100000 it would place the
    // expiry 13600 s too late, and a renewal timed by it could come after the mapping is gone.
    EXPECT_EQ(state[0].lifetime, 86400);
    EXPECT_TRUE(tovutest::HasLog("granted for 86400 s of the 100000 s asked", LOG_NOTICE)) << tovutest::DumpLogs();
}

TEST_F(ProtocolRouter, KeepRenewsAShortLeaseAndAppliesAgainAfterARestart) {
    tovutest::SetDefaultsValue("portmap_renew_floor_seconds", "1");
    // The daemon counts leases in whole seconds: 4 s leaves a sure moment past the first lease and
    // before the renewed one ends, and the router's epoch time to go back when it restarts.
    Routers("natpmp", "lease=4\n");
    Report report;
    ASSERT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.r->szError;
    int next = 0;
    ASSERT_EQ(TOVUPFMappingsRenew(kRouter, &next), 0) << tovutest::DumpLogs();
    EXPECT_EQ(next, 2);  // half of the lease
    std::vector<tovu::portmap::Mapping> before, after;
    ASSERT_TRUE(tovu::portmap::LoadState(&before));
    ASSERT_EQ(before.size(), 1u);
    usleep(2100 * 1000);
    ASSERT_EQ(TOVUPFMappingsRenew(kRouter, &next), 0) << tovutest::DumpLogs();
    ASSERT_TRUE(tovu::portmap::LoadState(&after));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GT(after[0].expires, before[0].expires);
    EXPECT_FALSE(tovutest::HasLog("renewed")) << "a renewal like the one before is no news\n" << tovutest::DumpLogs();
    usleep(2400 * 1000);  // past the first lease: held only because it was renewed
    EXPECT_EQ(Forwards().count("tcp 18080 192.168.77.11:8080"), 1u) << Nft();

    // A restart that loses every mapping: the epoch starts again from 0.
    ASSERT_TRUE(RestartLosingEverything());
    ASSERT_EQ(Forwards().count("tcp 18080 192.168.77.11:8080"), 0u);
    EXPECT_EQ(TOVUPFMappingsRenew(kRouter, &next), 1) << tovutest::DumpLogs();
    EXPECT_TRUE(tovutest::HasLog("the router restarted")) << tovutest::DumpLogs();
    EXPECT_TRUE(tovutest::HasLog("its 1 rule is applied again")) << tovutest::DumpLogs();
    EXPECT_EQ(Forwards().count("tcp 18080 192.168.77.11:8080"), 1u) << Nft();
}

// The service itself: a short lease outlived, the router away for a while, then back without
// our mappings.
TEST_F(ProtocolRouter, PfctlKeepOutlivesTheLeaseAndWaitsOutARestart) {
    tovutest::SetDefaultsValue("portmap_renew_floor_seconds", "1");
    // Up a while first, as routers are: its epoch then goes back when it restarts.
    sleep(4);
    Routers("natpmp", "lease=2\n");
    Report report;
    ASSERT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.r->szError;
    const std::string log = "/var/tmp/keep.log";
    // As a person watching it runs it: its events copied to standard error.
    pid_t keep = tovutest::StartProgram({PFCTL_PATH, "--verbose", "keep", kRouter}, log);
    ASSERT_GT(keep, 0);
    auto held = [&] { return Forwards().count("tcp 18080 192.168.77.11:8080") == 1; };
    usleep(2600 * 1000);  // past the first lease
    EXPECT_TRUE(held()) << Nft() << ReadFile(log);

    ASSERT_TRUE(RestartLosingEverything(1500));
    bool back = false;
    for (int i = 0; i < 60 && !back; ++i) {
        usleep(100 * 1000);
        back = held();
    }
    kill(keep, SIGTERM);
    int status = tovutest::WaitProgram(keep);
    std::string lines = ReadFile(log);
    EXPECT_TRUE(back) << lines;
    EXPECT_NE(lines.find("trying again in 1 s"), std::string::npos) << lines;
    EXPECT_NE(lines.find("the router restarted"), std::string::npos) << lines;
    EXPECT_NE(lines.find("stopped"), std::string::npos) << lines;
    EXPECT_EQ(status, 0);
}

TEST_F(ProtocolRouter, KeepAppliesAgainWhenTheIgdLostOurMappings) {
    Routers("upnp");
    Report report;
    ASSERT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.r->szError;
    int next = 0;
    // With the mapping still in place nothing is applied again. This is the counterpart to the 1
    // expected after the restart.
    EXPECT_EQ(TOVUPFMappingsRenew(kRouter, &next), 0) << tovutest::DumpLogs();
    ASSERT_TRUE(RestartLosingEverything());
    ASSERT_TRUE(Forwards().empty());
    EXPECT_EQ(TOVUPFMappingsRenew(kRouter, &next), 1) << tovutest::DumpLogs();
    EXPECT_EQ(Forwards(), (std::set<std::string>{"tcp 18080 192.168.77.11:8080"})) << Nft();
}

TEST_F(ProtocolRouter, ListsMappingsWithOursMarkedAndRemovesOnlyOurs) {
    Routers("upnp");
    Upnpc(true, kOtherHost, 20000, 20000, "tcp", "another host");
    Upnpc(false, kSelf, 20001, 20001, "tcp", "made by hand");
    WriteFile("/etc/portforward/rule.conf", kRules);
    Report report;
    ASSERT_EQ(Apply(kRules, &report), TOVUPF_APPLY_OK) << report.r->szError;

    TOVUPFMappingList *list = nullptr;
    ASSERT_EQ(TOVUPFMappingsGet(kRouter, &list), 0) << tovutest::DumpLogs();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->szMethod, "upnp");
    std::set<std::string> ours, others;
    for (int i = 0; i < list->nMappings; ++i) {
        const TOVUPFMapping &m = *TOVUPFMappingListAt(list, i);
        std::string row = std::string(m.szProto) + " " + std::to_string(m.nExternalPort) + " " + m.szHost;
        (m.blOurs ? ours : others).insert(row + (m.blOurs ? std::string(" ") + m.szRule : ""));
    }
    TOVUPFMappingListFree(list);
    EXPECT_EQ(ours, (std::set<std::string>{"tcp 18080 192.168.77.11 web", "udp 29000 192.168.77.11 games",
                                           "udp 29001 192.168.77.11 games", "udp 29002 192.168.77.11 games",
                                           "tcp 17000 192.168.77.11 old", "udp 17000 192.168.77.11 old"}));
    EXPECT_EQ(others, (std::set<std::string>{"tcp 20000 192.168.77.12", "tcp 20001 192.168.77.11"}));

    EXPECT_EQ(TOVUPFMappingsRemove(kRouter), 6) << tovutest::DumpLogs();
    EXPECT_EQ(Forwards(), (std::set<std::string>{"tcp 20000 192.168.77.12:20000", "tcp 20001 192.168.77.11:20001"}));
}

// Removal waits for an apply that holds the lock and then removes what that apply made: the
// method and our records are read under the lock, not before it.
TEST_F(ProtocolRouter, RemovalReadsOurRecordsOnlyOnceItHoldsTheLock) {
    Routers("auto");
    WriteFile("/etc/portforward/rule.conf", kOneRule);
    int held[2];
    ASSERT_EQ(pipe(held), 0);
    pid_t apply = fork();
    if (apply == 0) {
        // The administrator switches the router to NAT-PMP and applies, holding the lock.
        bool ok = TOVUPFLockAcquire(10) == 0 && write(held[1], "x", 1) == 1;
        usleep(300 * 1000);
        Routers("natpmp");
        TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
        options.szRouter = kRouter;
        options.szSrcIp = kSelf;
        ok = ok && TOVUPFApplyRouter(&options, nullptr) == TOVUPF_APPLY_OK;
        TOVUPFLockRelease();
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(apply, 0);
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);

    int removed = TOVUPFMappingsRemove(kRouter);

    int status = 0;
    waitpid(apply, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(removed, 1) << TOVUPFErrorLast()->szMessage << tovutest::DumpLogs();
    EXPECT_TRUE(Forwards().empty()) << Nft();
    std::vector<tovu::portmap::Mapping> left;
    ASSERT_TRUE(tovu::portmap::LoadState(&left));
    EXPECT_TRUE(left.empty());
}

TEST_F(ProtocolRouter, DetectsWhatTheGatewayAnswers) {
    ASSERT_EQ(tovutest::InstallSampleDatabase(), "");
    // The router's web server, with a login page whose title names a model of the database.
    WriteFile("/var/tmp/www/index.html", "<html><head><title>SampleNet Basic100 Login</title></head></html>");
    pid_t web = tovutest::StartProgram({"/usr/bin/ip", "netns", "exec", "pfr" + tag_, "/usr/bin/python3", "-m",
                                        "http.server", "8088", "--bind", kRouter, "--directory", "/var/tmp/www"},
                                       "/dev/null");
    Routers("auto", "conn_type=http\nconn_port=8088\n");
    tovu::portmap::Http page;
    tovu::Failure error;
    for (int i = 0; i < 100 && !tovu::portmap::HttpGet("http://192.168.77.1:8088/", 200, 4096, &page, &error); ++i) {
        usleep(20 * 1000);
    }
    TOVUPFDetectReport *d = nullptr;
    ASSERT_EQ(TOVUPFRouterDetect(kRouter, &d), 0);
    kill(web, SIGTERM);
    tovutest::WaitProgram(web);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->blUpnp) << d->szNotes;
    EXPECT_STREQ(d->szUpnpName, "Test Gateway");
    EXPECT_STREQ(d->szUpnpExternalIp, "11.0.0.1");
    EXPECT_TRUE(d->blNatpmp) << d->szNotes;
    EXPECT_STREQ(d->szNatpmpExternalIp, "11.0.0.1");
    EXPECT_TRUE(d->blPcp) << d->szNotes;
    EXPECT_TRUE(d->blWeb) << d->szNotes;
    EXPECT_STREQ(d->szWebTitle, "SampleNet Basic100 Login");
    EXPECT_STREQ(d->szModels, "samplenet/basic100");
    TOVUPFDetectReportFree(d);
}

TEST_F(ProtocolRouter, PfctlSetsTheMethodListsAndDetects) {
    std::string out;
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "router", "set", kRouter, "--method", "upnp", "--upnp-url", kDescUrl}, &out), 0)
        << out;
    EXPECT_NE(ReadFile("/etc/portforward/router.conf").find("method=upnp"), std::string::npos);
    // The unknown method must also leave the section as it was, since the application below still
    // relies on upnp.
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "router", "set", kRouter, "--method", "carrier-pigeon"}, &out), 1);
    EXPECT_NE(out.find("none of web, upnp, natpmp, pcp, auto"), std::string::npos) << out;

    Upnpc(true, kOtherHost, 20000, 20000, "tcp", "another host");
    Report report;
    ASSERT_EQ(Apply(kOneRule, &report), TOVUPF_APPLY_OK) << report.r->szError;
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "mappings", kRouter}, &out), 0) << out;
    // The tool marks our mappings with a star and indents the others by two blanks, so the leading
    // characters are part of what is checked.
    EXPECT_NE(out.find("* tcp 18080 -> 192.168.77.11:8080"), std::string::npos) << out;
    EXPECT_NE(out.find("  tcp 20000 -> 192.168.77.12:20000"), std::string::npos) << out;
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "router", "detect", kRouter}, &out), 0) << out;
    EXPECT_NE(out.find("UPnP IGD: Test Gateway"), std::string::npos) << out;
    EXPECT_NE(out.find("NAT-PMP:  external address 11.0.0.1"), std::string::npos) << out;
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "mappings", kRouter, "--remove"}, &out), 0) << out;
    EXPECT_NE(out.find("removed 1 mapping of ours"), std::string::npos) << out;
    EXPECT_EQ(Forwards(), (std::set<std::string>{"tcp 20000 192.168.77.12:20000"}));
}

// A rule's name goes into the IGD's SOAP request as its description: markup in it must neither
// break the request nor become part of it.
TEST_F(ProtocolRouter, RuleNameCannotRewriteTheIgdRequest) {
    Routers("upnp");
    Report report;
    ASSERT_EQ(Apply("[a<b & c</NewPortMappingDescription><x>]\n"
                    "enabled=1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n",
                    &report),
              TOVUPF_APPLY_OK)
        << report.r->szError;
    EXPECT_EQ(Forwards(), (std::set<std::string>{"tcp 18080 192.168.77.11:8080"}));
    TOVUPFMappingList *list = nullptr;
    ASSERT_EQ(TOVUPFMappingsGet(kRouter, &list), 0);
    ASSERT_EQ(list->nMappings, 1);
    const TOVUPFMapping &mapping = *TOVUPFMappingListAt(list, 0);
    EXPECT_TRUE(mapping.blOurs);
    EXPECT_EQ(std::string(mapping.szDescription).find('<'), std::string::npos) << mapping.szDescription;
    TOVUPFMappingListFree(list);
}

// NAT-PMP maps to the host the request comes from, whatever address the caller gives this
// appliance: a rule for that other address is not reported as held.
TEST_F(ProtocolRouter, NatpmpNeverClaimsAMappingForAnotherAddress) {
    Routers("natpmp");
    Report report;
    EXPECT_EQ(Apply(kOneRule, &report, "192.168.77.50"), TOVUPF_APPLY_FAILED);
    ASSERT_EQ(report.r->nRules, 1);
    const TOVUPFRuleReport &rule = *TOVUPFApplyReportRule(report.r, 0);
    EXPECT_EQ(rule.nStatus, TOVUPF_RULE_REFUSED);
    EXPECT_NE(std::string(rule.szReason).find("only to the host that asks (192.168.77.11)"), std::string::npos)
        << rule.szReason;
    EXPECT_TRUE(Forwards().empty()) << Nft();
}

TEST_F(ProtocolRouter, AutoFindsTheRoutersIgdAndPrefersIt) {
    // Unlike Routers, this writes no upnp_url, so the IGD has to be discovered. The same daemon
    // also answers NAT-PMP and PCP, which makes "upnp" in the report a matter of preference.
    WriteFile("/etc/portforward/router.conf", std::string("[") + kRouter + "]\nmethod=auto\n");
    Report report;
    ASSERT_EQ(Apply("[web]\nenabled=1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n", &report),
              TOVUPF_APPLY_OK)
        << report.r->szError;
    EXPECT_STREQ(report.r->szMethod, "upnp");
}

}  // namespace

namespace {

// Kill rounds: an apply killed at random moments, again and again, while a rule of 100 ports and
// a rule that changes between rounds are applied; then one full apply. Whatever the kills left,
// the router then holds exactly the enabled rules' mappings and pinholes (nothing of an earlier
// rule stays open), and removing ours leaves nothing of ours.
struct KillCase {
    const char *name;
    const char *method;
    bool otherHost;  // a rule for the other LAN host, with the daemon's secure mode off (its PCP
                     // takes no third party: IGD only)
    bool v6;         // a rule of IPv6 pinholes too (the IGD's: the daemon's PCP refuses to close
                     // one it renewed, which then lapses only with its lease)
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

class KillRounds : public ProtocolRouter, public testing::WithParamInterface<KillCase> {
protected:
    void SetUp() override {
        secureMode_ = !GetParam().otherHost;
        ProtocolRouter::SetUp();
    }

    // Round by round the 100-port rule moves between two ranges and the other rules change too,
    // so that every round removes what the one before made.
    std::string Rules(int round) const {
        const int bulk = 20000 + 1000 * (round % 2);
        const int web = 8080 + round % 3;
        std::string rules;
        if (GetParam().otherHost) {
            // First, so that most kills fall after its requests went.
            const int lan = 9000 + 100 * (round % 2);
            rules += "[lan]\nenabled=1\ns_ip=192.168.77.12\ns_port=" + std::to_string(lan) + "-" +
                     std::to_string(lan + 9) + "\nr_port=" + std::to_string(lan + 10000) + "-" +
                     std::to_string(lan + 10009) + "\nprotocol name=tcp\n";
        }
        if (GetParam().v6) {
            const int six = 6000 + 10 * (round % 2);
            rules += "[six]\nenabled=1\nipv4=0\ns_port=" + std::to_string(six) + "-" + std::to_string(six + 4) +
                     "\nprotocol name=tcp\ns_ip6=2001:db8:1::11\n";
        }
        return rules + "[web]\nenabled=1\ns_port=" + std::to_string(web) + "\nr_port=" + std::to_string(web + 10000) +
               "\nprotocol name=tcp\n"
               "[bulk]\nenabled=1\ns_port=" + std::to_string(bulk) + "-" + std::to_string(bulk + 49) +
               "\nr_port=" + std::to_string(bulk + 10000) + "-" + std::to_string(bulk + 10049) +
               "\nprotocol name=all\n";
    }
    std::set<std::string> Expected(int round) const {
        std::set<std::string> want;
        const int bulk = 20000 + 1000 * (round % 2);
        for (int i = 0; i < 50; ++i) {
            for (const char *p : {"tcp ", "udp "}) {
                want.insert(p + std::to_string(bulk + 10000 + i) + " 192.168.77.11:" + std::to_string(bulk + i));
            }
        }
        const int web = 8080 + round % 3;
        want.insert("tcp " + std::to_string(web + 10000) + " 192.168.77.11:" + std::to_string(web));
        if (GetParam().otherHost) {
            const int lan = 9000 + 100 * (round % 2);
            for (int i = 0; i < 10; ++i) {
                want.insert("tcp " + std::to_string(lan + 10000 + i) + " 192.168.77.12:" + std::to_string(lan + i));
            }
        }
        return want;
    }
    std::multiset<std::string> ExpectedPinholes(int round) const {
        std::multiset<std::string> want;
        for (int i = 0; GetParam().v6 && i < 5; ++i) {
            want.insert("tcp " + std::to_string(6000 + 10 * (round % 2) + i) + " 2001:db8:1::11");
        }
        return want;
    }
    // pfctl apply in a process of its own, killed after ms (or left to finish when ms < 0).
    int ApplyKilledAfter(int ms) {
        pid_t pid = tovutest::StartProgram({PFCTL_PATH, "apply", kRouter, "--src-ip", kSelf}, "/var/tmp/apply.out");
        if (ms >= 0) {
            usleep(static_cast<useconds_t>(ms) * 1000);
            kill(pid, SIGKILL);
        }
        return tovutest::WaitProgram(pid);
    }
};

TEST_P(KillRounds, AfterAnyKillAFullApplyLeavesExactlyTheEnabledRules) {
    Routers(GetParam().method);
    std::string out;
    WriteFile("/etc/portforward/rule.conf", Rules(0));
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "apply", kRouter, "--src-ip", kSelf}, &out), 0) << out;
    // How long an apply that moves every rule takes here: the kills fall within it.
    WriteFile("/etc/portforward/rule.conf", Rules(1));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "apply", kRouter, "--src-ip", kSelf}, &out), 0) << out;
    const int whole = std::max(20, static_cast<int>(Seconds(start) * 1000));
    ASSERT_EQ(Forwards(), Expected(1)) << Nft();
    ASSERT_EQ(Pinholes(), ExpectedPinholes(1)) << Nft();
    const unsigned seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", an apply takes " + std::to_string(whole) + " ms");
    int round = 2;
    for (; round <= 11; ++round) {
        WriteFile("/etc/portforward/rule.conf", Rules(round));
        ApplyKilledAfter(static_cast<int>(random() % static_cast<unsigned>(whole)));
    }
    --round;
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "apply", kRouter, "--src-ip", kSelf}, &out), 0) << out;
    EXPECT_EQ(Forwards(), Expected(round)) << Nft();
    EXPECT_EQ(Pinholes(), ExpectedPinholes(round)) << Nft();
    for (const auto &e : std::filesystem::directory_iterator("/var/lib/portforward")) {
        EXPECT_EQ(e.path().filename().string().rfind("portmap.state.", 0), std::string::npos) << e.path() << " left";
    }

    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "--verbose", "mappings", kRouter, "--remove"}, &out), 0) << out;
    const std::size_t ours = Expected(round).size() + ExpectedPinholes(round).size();
    EXPECT_NE(out.find("removed " + std::to_string(ours) + " mappings of ours"), std::string::npos) << out;
    EXPECT_TRUE(Forwards().empty()) << Nft();
    EXPECT_TRUE(Pinholes().empty()) << Nft();
}

INSTANTIATE_TEST_SUITE_P(Router, KillRounds,
                         testing::Values(KillCase{"Upnp", "upnp", false, true}, KillCase{"Natpmp", "natpmp", false, false},
                                         KillCase{"Pcp", "pcp", false, false},
                                         KillCase{"UpnpOtherHost", "upnp", true, false}),
                         [](const testing::TestParamInfo<KillCase> &p) { return std::string(p.param.name); });

}  // namespace

namespace {

// A router whose daemon lets any LAN host map for another (secure mode off), as many do.
class OpenRouter : public ProtocolRouter {
protected:
    void SetUp() override {
        secureMode_ = false;
        ProtocolRouter::SetUp();
    }
    // The rows of "pfctl mappings", ours starred.
    std::string Listing() {
        std::string out;
        EXPECT_EQ(tovutest::Run({PFCTL_PATH, "mappings", kRouter}, &out), 0) << out;
        return out;
    }
};

// Two appliances of this kind on one LAN never take each other's mappings, whatever host they
// map to; ours are known by our mark even when our record is lost, for every host we map for;
// and a mapping marked the earlier way still counts as ours for our own address.
TEST_F(OpenRouter, AppliancesKnowTheirOwnMappingsByTheirMark) {
    Routers("upnp");
    const std::string other = "tovu-portforward 0badc0de rule web";  // another appliance's mark
    Upnpc(true, kOtherHost, 21000, 21000, "tcp", other);
    Upnpc(true, kSelf, 21001, 21001, "tcp", other);   // the other appliance maps to us
    Upnpc(true, kOtherHost, 21002, 21002, "tcp", "tovu-portforward rule lan");  // an earlier version's, over there
    Upnpc(false, kSelf, 21003, 21003, "tcp", "tovu-portforward rule old");      // ours, from before
    const std::set<std::string> theirs = {"tcp 21000 192.168.77.12:21000", "tcp 21001 192.168.77.11:21001",
                                          "tcp 21002 192.168.77.12:21002"};
    Report report;
    ASSERT_EQ(Apply("[web]\nenabled=1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n"
                    "[lan]\nenabled=1\ns_ip=192.168.77.12\ns_port=9000\nr_port=19000\nprotocol name=tcp\n",
                    &report),
              TOVUPF_APPLY_OK)
        << report.r->szError;
    std::set<std::string> after = Forwards();
    for (const std::string &f : theirs) { EXPECT_EQ(after.count(f), 1u) << f << "\n" << Nft(); }
    EXPECT_EQ(after.count("tcp 21003 192.168.77.11:21003"), 0u) << "our earlier mapping is stale: removed";
    EXPECT_EQ(after.count("tcp 18080 192.168.77.11:8080"), 1u);
    EXPECT_EQ(after.count("tcp 19000 192.168.77.12:9000"), 1u);

    // Our record lost: the mark still tells ours, for the other host too, and names the rule.
    unlink("/var/lib/portforward/portmap.state");
    std::string listing = Listing();
    // The router counts the lease down: a second may have passed since the grant.
    EXPECT_TRUE(listing.find("* tcp 19000 -> 192.168.77.12:9000  3600 s  rule lan") != std::string::npos ||
                listing.find("* tcp 19000 -> 192.168.77.12:9000  3599 s  rule lan") != std::string::npos)
        << listing;
    EXPECT_NE(listing.find("* tcp 18080 -> 192.168.77.11:8080"), std::string::npos) << listing;
    EXPECT_NE(listing.find("  tcp 21001 -> 192.168.77.11:21001"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("* tcp 21000"), std::string::npos) << listing;
    std::string out;
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "mappings", kRouter, "--remove"}, &out), 0) << out;
    EXPECT_NE(out.find("removed 2 mappings of ours"), std::string::npos) << out;
    EXPECT_EQ(Forwards(), theirs) << Nft();
}

}  // namespace

namespace {

// Any LAN device can write terminal escapes into its mapping's description: pfctl shows them
// escaped, as it does everything else a router says.
TEST_F(ProtocolRouter, WhatLanDevicesWriteIsShownEscaped) {
    Routers("upnp");
    const std::string hostile = "\x1b]0;owned\x07\x1b[2Jall fine";
    Upnpc(true, kOtherHost, 20000, 20000, "tcp", hostile);
    std::string out;
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "mappings", kRouter}, &out), 0) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos) << out;
    EXPECT_NE(out.find("\\x1b]0;owned\\x07\\x1b[2Jall fine"), std::string::npos) << out;
    // The same port asked for by a rule: the refusal quotes it, escaped.
    Report report;
    EXPECT_EQ(Apply("[web]\nenabled=1\ns_port=8080\nr_port=20000\nprotocol name=tcp\n", &report), TOVUPF_APPLY_FAILED);
    ASSERT_EQ(report.r->nRules, 1);
    const char *reason = TOVUPFApplyReportRule(report.r, 0)->szReason;
    EXPECT_EQ(std::string(reason).find('\x1b'), std::string::npos) << reason;
    for (const auto &line : tovutest::CapturedLogs()) { EXPECT_EQ(line.text.find('\x1b'), std::string::npos) << line.text; }
}

}  // namespace

namespace {

// keep as a service: SIGHUP reads the settings again (said in the log) and keep goes on; SIGTERM
// ends it cleanly; the unit restarts it on any other end, after a pause.
TEST(KeepService, ReloadsOnHangUpEndsOnTerminateAndIsRestarted) {
    const std::string log = "/var/tmp/keep.log";
    pid_t keep = tovutest::StartProgram({PFCTL_PATH, "--verbose", "keep", kRouter}, log);
    ASSERT_GT(keep, 0);
    auto logged = [&](const std::string &text, int times = 1) {
        for (int i = 0; i < 200; ++i) {
            std::string lines = ReadFile(log);
            std::size_t n = 0;
            for (std::size_t at = lines.find(text); at != std::string::npos; at = lines.find(text, at + 1)) { ++n; }
            if (n >= static_cast<std::size_t>(times)) { return true; }
            usleep(10 * 1000);
        }
        return false;
    };
    ASSERT_TRUE(logged("keeping the mappings of 192.168.77.1")) << ReadFile(log);
    for (int i = 1; i <= 2; ++i) {
        ASSERT_EQ(kill(keep, SIGHUP), 0);
        EXPECT_TRUE(logged("SIGHUP: the settings are read again", i)) << ReadFile(log);
    }
    siginfo_t ended{};
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(keep), &ended, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(ended.si_pid, 0) << "keep ended on SIGHUP";
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(keep, SIGTERM), 0);
    EXPECT_EQ(tovutest::WaitProgram(keep, 5), 0);
    EXPECT_LT(Seconds(start), 2.0);
    EXPECT_NE(ReadFile(log).find("stopped"), std::string::npos) << ReadFile(log);

    const std::string unit = ReadFile(TOVU_SOURCE_DIR "/data/tovu-portforward-keep.service.in");
    EXPECT_NE(unit.find("\nRestart=always\n"), std::string::npos) << unit;
    std::smatch pause;
    ASSERT_TRUE(std::regex_search(unit, pause, std::regex("\nRestartSec=([0-9]+)\n"))) << unit;
    EXPECT_GE(std::stoi(pause[1].str()), 1);
    EXPECT_NE(unit.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos) << unit;
}

}  // namespace
