// Mapping ports on a real router daemon (miniupnpd) in network namespaces that each test makes
// inside its sandbox, by UPnP IGD, NAT-PMP and PCP; checked through the daemon's own firewall
// rules and by connections from the far side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "portmap/portmap.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/syslog_capture.h"

namespace {

using tovutest::ReadFile;
using tovutest::WriteFile;

constexpr const char *kRouter = "192.168.77.1";
constexpr const char *kSelf = "192.168.77.11";
constexpr const char *kOtherHost = "192.168.77.12";
constexpr const char *kDescUrl = "http://192.168.77.1:5000/rootDesc.xml";
constexpr const char *kDefaults = "/etc.defaults/tovuinfo.conf";
constexpr int kDeadlineMs = 300;

bool Installed() { return access("/usr/sbin/miniupnpd", X_OK) == 0 && access("/usr/sbin/nft", X_OK) == 0; }

[[maybe_unused]] double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Report {
    TOVUPFApplyReport r{};
    ~Report() { std::free(r.pRules); }
    const TOVUPFRuleReport *Rule(const std::string &id) const {
        for (int i = 0; i < r.nRules; ++i) {
            if (id == r.pRules[i].szRule) { return &r.pRules[i]; }
        }
        return nullptr;
    }
};

class ProtocolRouter : public testing::Test {
protected:
    void SetUp() override {
        if (!Installed()) { GTEST_SKIP() << "miniupnpd is not installed (apt-get install miniupnpd-nftables nftables)"; }
        tag_ = std::to_string(getpid() % 100000);
        dir_ = "/var/tmp/pfrouter" + tag_;
        std::string out;
        ASSERT_EQ(Router("up", &out), 0) << out;
        up_ = true;
        // Small deadlines keep the bad-input cases quick.
        std::string defaults = ReadFile(kDefaults);
        defaults += "\nportmap_upnp_timeout_ms=" + std::to_string(kDeadlineMs) +
                    "\nportmap_natpmp_timeout_ms=" + std::to_string(kDeadlineMs) +
                    "\nportmap_pcp_timeout_ms=" + std::to_string(kDeadlineMs) + "\nportmap_discover_ms=200\n";
        WriteFile(kDefaults, defaults);
    }
    void TearDown() override {
        if (stopped_pid_ > 0) { kill(stopped_pid_, SIGCONT); }
        if (up_) { Router("down"); }
    }

    int Router(const std::string &cmd, std::string *out = nullptr) {
        return tovutest::Run({"/bin/sh", PROTOCOL_ROUTER_SCRIPT, cmd, tag_, dir_}, out);
    }
    int In(const std::string &ns, std::vector<std::string> argv, std::string *out = nullptr) {
        std::vector<std::string> full = {"/usr/bin/ip", "netns", "exec", ns + tag_};
        full.insert(full.end(), argv.begin(), argv.end());
        return tovutest::Run(full, out);
    }
    std::string Nft() {
        std::string out;
        In("pfr", {"/usr/sbin/nft", "list", "table", "inet", "miniupnpd"}, &out);
        return out;
    }
    // "proto ext host:int" of every forward the daemon's firewall holds.
    std::set<std::string> Forwards() {
        std::set<std::string> found;
        std::string text = Nft();
        std::regex dnat(R"(@nh,72,8 (0x6|0x11) th dport (\d+) dnat ip to ([\d.]+):(\d+))");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), dnat); it != std::sregex_iterator(); ++it) {
            found.insert(std::string((*it)[1] == "0x6" ? "tcp " : "udp ") + (*it)[2].str() + " " + (*it)[3].str() +
                         ":" + (*it)[4].str());
        }
        return found;
    }
    // A mapping made by hand with the stock client, from this host or from the other LAN host.
    void Upnpc(bool otherHost, const std::string &host, int ext, int in, const std::string &proto,
               const std::string &desc) {
        std::vector<std::string> argv = {"/usr/bin/upnpc", "-u", kDescUrl, "-e", desc, "-a", host,
                                         std::to_string(in), std::to_string(ext), proto};
        std::string out;
        int rc = otherHost ? In("pfn", argv, &out) : tovutest::Run(argv, &out);
        ASSERT_EQ(rc, 0) << out;
        ASSERT_NE(out.find("is redirected"), std::string::npos) << out;
    }
    void Routers(const std::string &method, const std::string &extra = "") {
        WriteFile("/etc/portforward/router.conf", std::string("[") + kRouter + "]\nmethod=" + method +
                                                      "\nupnp_url=" + kDescUrl + "\n" + extra);
    }
    HashNode *RouterSection() {
        HashNode *all = TOVUPFGwRouterConfGet();
        return all;
    }
    int Apply(const std::string &method, const std::string &rules, Report *report, const char *src = kSelf) {
        WriteFile("/etc/portforward/rule.conf", rules);
        HashNode *routers = TOVUPFGwRouterConfGet();
        HashNode *ruleList = TOVUPFRuleGet();
        EXPECT_NE(routers, nullptr);
        TOVUPFApplyOptions options{};
        options.szRouter = kRouter;
        options.szSrcIp = src;
        int rc = tovu::portmap::ApplyRouter(method, routers, ruleList, options, &report->r);
        TOVUPFConfFree(routers);
        TOVUPFConfFree(ruleList);
        return rc;
    }
    // A TCP connection from the far side to the router's external address reaches a listener here.
    bool ReachesFromFarSide(int ext, int in) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(in));
        inet_pton(AF_INET, kSelf, &a.sin_addr);
        bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(s, 4) == 0;
        std::string out;
        ok = ok && In("pfw", {"/bin/sh", "-c", "echo far-side | timeout 3 /usr/bin/python3 -c \"import socket,sys; "
                                               "c=socket.create_connection(('11.0.0.1'," + std::to_string(ext) +
                                               "),2); c.sendall(b'far-side')\""},
                      &out) == 0;
        char buf[16] = {};
        if (ok) {
            int c = accept(s, nullptr, nullptr);
            ok = c >= 0 && recv(c, buf, sizeof buf - 1, 0) > 0 && std::string(buf) == "far-side";
            if (c >= 0) { close(c); }
        }
        close(s);
        return ok;
    }

    std::string tag_, dir_;
    bool up_ = false;
    pid_t stopped_pid_ = -1;
};

constexpr const char *kRules =
    "[web]\nenabled=1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n"
    "[games]\nenabled=1\ns_ip=192.168.77.11\ns_port=19000-19002\nr_port=29000-29002\nprotocol name=udp\n"
    "[old]\nenabled=1\ns_port=7000\nr_port=17000\nprotocol name=all\n"
    "[off]\nenabled=0\ns_port=3389\nr_port=13389\nprotocol name=tcp\n";

class EachMethod : public ProtocolRouter, public testing::WithParamInterface<const char *> {};

TEST_P(EachMethod, HoldsExactlyTheEnabledRulesAndLeavesOthersAlone) {
    const std::string method = GetParam();
    Routers(method);
    Upnpc(true, kOtherHost, 20000, 20000, "tcp", "another host");
    Upnpc(false, kSelf, 20001, 20001, "tcp", "made by hand");
    Report first;
    ASSERT_EQ(Apply(method, kRules, &first), TOVUPF_APPLY_OK) << first.r.szError << tovutest::DumpLogs();
    EXPECT_EQ(std::string(first.r.szMethod), method);
    ASSERT_EQ(first.r.nRules, 3);
    EXPECT_STREQ(first.Rule("games")->szRouterPorts, "29000-29002");
    EXPECT_STREQ(first.Rule("old")->szProto, "all");

    // "old" is dropped: our mapping of it is stale, everything else stays.
    std::string rules = std::regex_replace(std::string(kRules), std::regex("\\[old\\]\nenabled=1"), "[old]\nenabled=0");
    Report second;
    ASSERT_EQ(Apply(method, rules, &second), TOVUPF_APPLY_OK) << second.r.szError << tovutest::DumpLogs();
    EXPECT_TRUE(second.r.blCleared);
    EXPECT_STREQ(second.r.szCleared, "2 mappings of ours");
    for (int i = 0; i < second.r.nRules; ++i) {
        EXPECT_EQ(second.r.pRules[i].nStatus, TOVUPF_RULE_APPLIED) << second.r.pRules[i].szReason;
    }
    std::set<std::string> want = {"tcp 18080 192.168.77.11:8080", "udp 29000 192.168.77.11:19000",
                                  "udp 29001 192.168.77.11:19001", "udp 29002 192.168.77.11:19002",
                                  "tcp 20000 192.168.77.12:20000", "tcp 20001 192.168.77.11:20001"};
    EXPECT_EQ(Forwards(), want) << Nft();
    EXPECT_TRUE(ReachesFromFarSide(18080, 8080));
}

INSTANTIATE_TEST_SUITE_P(Methods, EachMethod, testing::Values("upnp", "natpmp", "pcp"));

TEST_F(ProtocolRouter, AutoPrefersTheIgd) {
    Routers("auto");
    Report report;
    ASSERT_EQ(Apply("auto", "[web]\nenabled=1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n", &report),
              TOVUPF_APPLY_OK)
        << report.r.szError;
    EXPECT_STREQ(report.r.szMethod, "upnp");
}

}  // namespace
