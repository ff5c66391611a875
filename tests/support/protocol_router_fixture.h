// The real router daemon (miniupnpd) in network namespaces that a test makes inside its
// sandbox (support/protocol_router.sh): the test's own process is the first LAN host. Shared by
// the protocol suites.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/programs.h"
#include "support/routerdb_files.h"

namespace tovutest {

inline constexpr const char *kRouter = "192.168.77.1";
inline constexpr const char *kSelf = "192.168.77.11";
inline constexpr const char *kOtherHost = "192.168.77.12";
inline constexpr const char *kDescUrl = "http://192.168.77.1:5000/rootDesc.xml";
inline constexpr const char *kDefaults = tovu::paths::kDefaults;
inline constexpr int kDeadlineMs = 300;

inline bool Installed() { return access("/usr/sbin/miniupnpd", X_OK) == 0 && access("/usr/sbin/nft", X_OK) == 0; }

inline double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Report {
    TOVUPFApplyReport *r = nullptr;
    ~Report() { TOVUPFApplyReportFree(r); }
    const TOVUPFRuleReport *Rule(const std::string &id) const {
        for (int i = 0; i < r->nRules; ++i) {
            const TOVUPFRuleReport *rule = TOVUPFApplyReportRule(r, i);
            if (id == rule->szRule) { return rule; }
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
        std::string defaults = std::regex_replace(ReadFile(kDefaults), std::regex("\\nportmap_[a-z_]+_ms=[0-9]*"), "");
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
        return tovutest::Run({"/usr/bin/env", "UPSTREAM=" + upstream_, "EXTRA_CONF=" + extraConf_,
                              "SECURE_MODE=" + std::string(secureMode_ ? "yes" : "no"),
                              "SECOND=" + std::string(second_ ? "yes" : ""), "/bin/sh",
                              PROTOCOL_ROUTER_SCRIPT, cmd, tag_, dir_},
                             out);
    }
    int In(const std::string &ns, std::vector<std::string> argv, std::string *out = nullptr) {
        std::vector<std::string> full = {"/usr/bin/ip", "netns", "exec", ns + tag_};
        full.insert(full.end(), argv.begin(), argv.end());
        return tovutest::Run(full, out);
    }
    // The daemon's firewall table: of the router, or of the second router ("pfs").
    std::string Nft(const std::string &ns = "pfr") {
        std::string out;
        In(ns, {"/usr/sbin/nft", "list", "table", "inet", "miniupnpd"}, &out);
        return out;
    }
    // "proto ext host:int" of every forward the daemon's firewall holds.
    std::set<std::string> Forwards(const std::string &ns = "pfr") {
        std::set<std::string> found;
        std::string text = Nft(ns);
        std::regex dnat(R"(@nh,72,8 (0x6|0x11) th dport (\d+) dnat ip to ([\d.]+):(\d+))");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), dnat); it != std::sregex_iterator(); ++it) {
            found.insert(std::string((*it)[1] == "0x6" ? "tcp " : "udp ") + (*it)[2].str() + " " + (*it)[3].str() +
                         ":" + (*it)[4].str());
        }
        return found;
    }
    // "proto port address" of every pinhole the daemon's firewall holds, one entry each (the
    // daemon writes the inside address as raw bytes).
    std::multiset<std::string> Pinholes(const std::string &ns = "pfr") {
        std::multiset<std::string> found;
        std::string text = Nft(ns);
        std::regex rule(R"(th dport (\d+) @nh,192,128 0x([0-9a-f]{32}) @nh,48,8 (0x6|0x11) accept)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), rule); it != std::sregex_iterator(); ++it) {
            in6_addr a{};
            const std::string hex = (*it)[2].str();
            for (int i = 0; i < 16; ++i) { a.s6_addr[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16)); }
            char address[INET6_ADDRSTRLEN] = {};
            inet_ntop(AF_INET6, &a, address, sizeof address);
            found.insert(std::string((*it)[3] == "0x6" ? "tcp " : "udp ") + (*it)[1].str() + " " + address);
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
    // One application of rules on the road every caller takes; the router's section says how.
    int Apply(const std::string &rules, Report *report, const char *self = kSelf) {
        WriteFile("/etc/portforward/rule.conf", rules);
        TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
        options.szRouter = kRouter;
        options.szSrcIp = self;
        int rc = TOVUPFApplyRouter(&options, &report->r);
        EXPECT_NE(report->r, nullptr);
        if (report->r == nullptr) { std::abort(); }
        return rc;
    }
    // The daemon stops and comes back (after awayMs) without any mapping, as a router that reboots.
    bool RestartLosingEverything(int awayMs = 0) {
        std::string out;
        bool ok = Router("stop") == 0 &&
                  In("pfr", {"/usr/sbin/nft", "flush chain inet miniupnpd miniupnpd; flush chain inet miniupnpd "
                                              "prerouting_miniupnpd; flush chain inet miniupnpd postrouting_miniupnpd"},
                     &out) == 0;
        unlink((dir_ + "/leases").c_str());
        usleep(static_cast<useconds_t>(awayMs) * 1000);
        return ok && Router("start", &out) == 0;
    }
    // A TCP connection from the far side to the router's external address (11.0.0.1, or outside
    // as given; for IPv6, the inside address itself) reaches a listener here.
    bool ReachesFromFarSide(int ext, int in, const std::string &inside = kSelf, const std::string &outside = "11.0.0.1") {
        const bool v6 = inside.find(':') != std::string::npos;
        int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage a{};
        socklen_t alen = 0;
        if (v6) {
            auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_port = htons(static_cast<uint16_t>(in));
            inet_pton(AF_INET6, inside.c_str(), &a6->sin6_addr);
            alen = sizeof *a6;
        } else {
            auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
            a4->sin_family = AF_INET;
            a4->sin_port = htons(static_cast<uint16_t>(in));
            inet_pton(AF_INET, inside.c_str(), &a4->sin_addr);
            alen = sizeof *a4;
        }
        bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), alen) == 0 && listen(s, 4) == 0;
        std::string out;
        const std::string target = v6 ? inside : outside;
        ok = ok && In("pfw", {"/usr/bin/timeout", "3", "/usr/bin/python3", "-c",
                              "import socket; c=socket.create_connection(('" + target + "'," + std::to_string(ext) +
                                  "),2); c.sendall(b'far-side')"},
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
    std::string upstream_;   // "shared" or "private": a provider's NAT in front of the router
    std::string extraConf_;  // more lines of the daemon's configuration
    bool secureMode_ = true; // a host may map ports only to itself
    bool second_ = false;    // a second router on the LAN (192.168.77.2, its outside 12.0.0.1)
    bool up_ = false;
    pid_t stopped_pid_ = -1;
};

// pfctl keep in the background (for the router named, or for the default gateway), its lines in
// a file, ended with the holder.
class Keep {
public:
    explicit Keep(const std::string &log, const std::string &router = kRouter) : log_(log) {
        std::vector<std::string> argv = {PFCTL_PATH, "keep"};
        if (!router.empty()) { argv.push_back(router); }
        pid_ = StartProgram(argv, log);
    }
    ~Keep() { Stop(); }
    int Stop() {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            status = WaitProgram(pid_);
            pid_ = -1;
        }
        return status;
    }
    std::string Lines() const { return ReadFile(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// Polls until check holds or seconds pass; the seconds it took, or -1.
template <typename Check>
double Within(double seconds, Check check) {
    auto start = std::chrono::steady_clock::now();
    while (Seconds(start) < seconds) {
        if (check()) { return Seconds(start); }
        usleep(100 * 1000);
    }
    return -1;
}

}  // namespace tovutest
