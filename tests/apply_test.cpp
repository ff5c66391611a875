// The apply road against routers that stall, flood, refuse or lie, against rules a page cannot
// take, and against two writers at once: pfctl as an administrator runs it, and the library's
// call where the report itself is the point.
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/sim_router_process.h"
#include "support/syslog_capture.h"

namespace {

using tovutest::HasLog;
using tovutest::ReadFile;
using tovutest::SimRouter;
using tovutest::SimRouterOptions;
using tovutest::WriteFile;

constexpr const char *kPfctl = PFCTL_PATH;
constexpr const char *kPassword = "Sesame-7f3e";
constexpr const char *kRuleFile = "/etc/portforward/rule.conf";
constexpr int kRequestSeconds = 2;

constexpr const char *kRules =
    "[web]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=8080\nr_port=80\nprotocol name=tcp\n"
    "[torrent]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.30\ns_port=6881-6889\nr_port=16881-16889\n"
    "protocol name=all\n";

const char *const kOldTable =
    R"({"entries": [{"table": "port", "id": 3, "name": "old", "proto": "tcp", "host": "192.168.1.99",)"
    R"( "ext": ["21"], "int": ["21"], "enabled": true}]})";

struct Result {
    int rc = -1;
    std::string out;  // standard output and error
    double seconds = 0;
};

void PrintTo(const Result &r, std::ostream *os) { *os << "rc " << r.rc << " after " << r.seconds << " s\n" << r.out; }

Result Pfctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kPfctl};
    argv.insert(argv.end(), args.begin(), args.end());
    auto start = std::chrono::steady_clock::now();
    Result r;
    r.rc = tovutest::Run(argv, &r.out);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

class ApplyRoad : public testing::Test {
protected:
    void SetUp() override {
        std::string problem = tovutest::InstallSampleDatabase();
        ASSERT_TRUE(problem.empty()) << problem;
        // Small deadlines keep the hostile routers quick.
        tovutest::SetDefaultsValue("pf_connect_timeout", "1");
        tovutest::SetDefaultsValue("pf_request_timeout", std::to_string(kRequestSeconds));
        tovutest::SetDefaultsValue("pf_answer_max_bytes", "1048576");
        WriteRouter("basic100");
        WriteFile(kRuleFile, kRules);
    }

    static void WriteRouter(const std::string &model) {
        char stored[4096] = {};
        ASSERT_NE(TLIBCCryptSzEncrypt(kPassword, stored, sizeof stored), 0);
        WriteFile("/etc/portforward/router.conf", "[127.0.0.1]\nbrand=samplenet\nmodel=" + model +
                                                      "\nversion=1.0\nconn_type=http\nconn_port=8080\n"
                                                      "use_custom_account=on\nuser=admin\npass=" + stored + "\n");
    }

    bool StartRouter(const std::string &personality, const std::string &misbehave = "") {
        SimRouterOptions options;
        options.personality = personality;
        options.password = kPassword;
        options.state = kOldTable;
        options.misbehave = misbehave;
        return router_.Start(options);
    }

    SimRouter router_;
};

// ------------------------------------------------------------------ hostile routers

struct Hostile {
    const char *name;
    const char *mode;
    const char *message;  // what pfctl says
    bool cleared;         // the run got past the clearing step
    const char *after;    // past it: what the router lost and which rules it does not hold
};

void PrintTo(const Hostile &h, std::ostream *os) { *os << h.name; }

const Hostile kHostile[] = {
    {"Stalls", "stall", "login to 127.0.0.1 failed: the router gave no complete answer within 2 s", false, ""},
    {"Trickles", "trickle", "login to 127.0.0.1 failed: the router gave no complete answer within 2 s", false, ""},
    {"Floods", "flood", "login to 127.0.0.1 failed: the router's answer went beyond 1048576 bytes", false, ""},
    {"RedirectsForever", "redirect", "login to 127.0.0.1 failed: the router answered HTTP 302", false, ""},
    {"ClosesAtOnce", "close", "login to 127.0.0.1 failed: the router closed the connection without an answer", false,
     ""},
    {"Answers400ToEveryAdd", "add-400", "rule web: refused: the router answered HTTP 400: Error 400", true,
     "cleared: every old entry (12 delete requests); not on the router: web, torrent"},
    {"Answers500ToEveryAdd", "add-500", "rule web: refused: the router answered HTTP 500: Error 500", true,
     "cleared: every old entry (12 delete requests); not on the router: web, torrent"},
    // The add that stalled may or may not have been taken; the one after it was never sent.
    {"StallsAfterClearing", "stall-add", "the router gave no complete answer within 2 s", true,
     "cleared: every old entry (12 delete requests); not on the router: torrent; sent, not confirmed: web"},
};

class HostileRouter : public ApplyRoad, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileRouter, EndsInTimeSaysWhyAndReportsNoRuleApplied) {
    const Hostile &h = GetParam();
    ASSERT_TRUE(StartRouter("a", h.mode));

    Result r = Pfctl({"apply", "127.0.0.1", "--src-ip", "192.168.1.10"});

    EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
    EXPECT_NE(r.out.find(h.message), std::string::npos) << testing::PrintToString(r);
    EXPECT_EQ(r.out.find(": applied"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("done:"), std::string::npos) << r.out;
    // One deadline (connect and answer) ends the run; nothing waits for the next request's.
    EXPECT_LT(r.seconds, 1 + kRequestSeconds + 4) << r.out;
    if (h.cleared) {
        EXPECT_NE(r.out.find(h.after), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out.find("cleared:"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(tovutest::FileExists("/tmp/pfOutput"));
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileRouter, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<Hostile> &p) { return std::string(p.param.name); });

// A model that gives no way to confirm a rule: every rule is sent, none confirmed, and pfctl
// says so with a status of its own.
// A dry run tells requests from module and flow lines, and shows each request as curl would
// send it; what a module gives is filled in only when it runs.
TEST_F(ApplyRoad, DryRunShowsRequestsApartFromModuleAndFlowLines) {
    WriteRouter("form200");
    ASSERT_TRUE(StartRouter("b"));

    Result r = Pfctl({"apply", "127.0.0.1", "--dry-run"});

    EXPECT_EQ(r.rc, 0) << testing::PrintToString(r);
    EXPECT_TRUE(router_.Requests().empty());
    for (const char *shown : {
             "module for login: ${tovu_custom_login_page 0} = tovu_webpage_get(${http}://${router_ip}:${router_port}/login.html)\n",
             "module for login: ${tovu_custom_login_digest 0} = tovu_md5_hex(${tovu_custom_login_token 0}${pass})\n",
             "would send for login: POST http://127.0.0.1:8080/login.cgi with username=admin&token=${tovu_custom_login_token 0}"
             "&digest=${tovu_custom_login_digest 0} (module results filled in when it runs)\n",
             "flow for PF delete port: tovu_if_greater_than(${tovu_custom_fwd_count 0}, 0, 1)\n",
             "would send for logout: POST http://127.0.0.1:8080/logout.cgi with action=logout\n"}) {
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("would send for login: ${"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kPassword), std::string::npos);
}

TEST_F(ApplyRoad, RulesNothingCanConfirmAreSentNotConfirmed) {
    std::string desc;
    for (const std::string &line : tovutest::Lines(ReadFile(TOVU_SOURCE_DIR "/data/localrouter/router.des"))) {
        if (line.rfind("success text=", 0) != 0 && line.rfind("table entry=", 0) != 0) { desc += line + "\n"; }
    }
    WriteFile("/var/lib/portforward/router.des", desc);
    WriteFile("/var/lib/portforward/router.tov", ReadFile(TOVU_SOURCE_DIR "/data/localrouter/router.tov"));
    char stored[4096] = {};
    ASSERT_NE(TLIBCCryptSzEncrypt(kPassword, stored, sizeof stored), 0);
    WriteFile("/etc/portforward/router.conf", std::string("[127.0.0.1]\nconn_type=http\nconn_port=8080\n"
                                                          "use_custom_account=on\nuser=admin\npass=") + stored + "\n");
    ASSERT_TRUE(StartRouter("a"));

    Result r = Pfctl({"apply", "127.0.0.1"});

    EXPECT_EQ(r.rc, 3) << testing::PrintToString(r);
    EXPECT_NE(r.out.find("pfctl: rule web: sent, not confirmed: sent; nothing the router shows can confirm it"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pfctl: sent: 0 of 2 enabled rules confirmed on 127.0.0.1"), std::string::npos) << r.out;
    EXPECT_EQ(router_.Table().size(), 2u);
}

TEST_F(ApplyRoad, ARefusedAddIsReportedAndTheOtherRulesGoOn) {
    ASSERT_TRUE(StartRouter("a", "first-add-400"));
    TOVUPFApplyOptions options{};
    options.szRouter = "127.0.0.1";
    TOVUPFApplyReport *report = nullptr;
    EXPECT_EQ(TOVUPFApplyRouter(&options, &report), TOVUPF_APPLY_FAILED);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->nRules, 2);
    EXPECT_EQ(report->pRules[0].nStatus, TOVUPF_RULE_REFUSED);
    EXPECT_NE(std::string(report->pRules[0].szReason).find("the router answered HTTP 400"), std::string::npos)
        << report->pRules[0].szReason;
    EXPECT_EQ(report->pRules[1].nStatus, TOVUPF_RULE_APPLIED) << report->pRules[1].szReason;
    EXPECT_STREQ(report->pRules[1].szRouterPorts, "16881-16889");
    EXPECT_NE(std::string(report->szError).find("not on the router: web"), std::string::npos) << report->szError;
    TOVUPFApplyReportFree(report);
    EXPECT_TRUE(HasLog("router 127.0.0.1 refused rule web: the router answered HTTP 400", LOG_ERR))
        << tovutest::DumpLogs();
    EXPECT_EQ(router_.Table(), (std::vector<std::string>{"range 1 both 192.168.1.30 16881-16889 6881-6889 on"}));
}

// The read-back and the logout are requests like any other: a router that stalls on one fails
// the run within the deadline, though what confirmed each rule still counts for it.
TEST_F(ApplyRoad, ARouterStallingAfterTheAddsFailsTheRun) {
    for (const auto &[mode, message] :
         {std::pair{"stall-table", "reading the forwarding table of 127.0.0.1 back failed: the router gave no "
                                   "complete answer within 2 s"},
          std::pair{"stall-logout", "logout from 127.0.0.1 failed: the router gave no complete answer within 2 s"}}) {
        ASSERT_TRUE(StartRouter("a", mode));

        Result r = Pfctl({"apply", "127.0.0.1", "--src-ip", "192.168.1.10"});

        EXPECT_EQ(r.rc, 1) << mode << "\n" << testing::PrintToString(r);
        EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("pfctl: rule web: applied"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("done:"), std::string::npos) << r.out;
        EXPECT_LT(r.seconds, 1 + kRequestSeconds + 4) << r.out;
        EXPECT_EQ(router_.Table().size(), 2u);
        router_.Stop();
    }
}

// ------------------------------------------------------------------ checked before any request

TEST_F(ApplyRoad, MoreRulesThanAPageHoldsAreRefusedBeforeAnyRequest) {
    std::string rules;
    for (int i = 1; i <= 12; ++i) {
        rules += "[r" + std::to_string(i) + "]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=" +
                 std::to_string(1000 + i) + "\nr_port=" + std::to_string(2000 + i) + "\nprotocol name=tcp\n";
    }
    WriteFile(kRuleFile, rules);
    ASSERT_TRUE(StartRouter("a"));

    Result r = Pfctl({"apply", "127.0.0.1"});

    EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
    EXPECT_NE(r.out.find("the PF port page of router 127.0.0.1 takes at most 8 entries, the rules need 12; "
                         "nothing was changed"), std::string::npos) << r.out;
    EXPECT_TRUE(router_.Requests().empty());
    EXPECT_EQ(router_.Table(), (std::vector<std::string>{"port 3 tcp 192.168.1.99 21 21 on"}));
}

// Values that would change what a request line says, or that a page cannot take: each such
// rule is named and never sent, and the good rule still reaches the router.
TEST_F(ApplyRoad, RulesWithValuesAPageCannotTakeAreRefusedAndTheOthersGoOn) {
    const std::string big(100 * 1024, '1');
    struct Bad {
        const char *name;
        std::string keys;
    };
    const std::vector<Bad> bad = {
        {"glob", "s_ip=192.168.1.{20,21}\ns_port=81\nr_port=81\nprotocol name=tcp\n"},
        {"injected", "s_ip=192.168.1.20&proto=UDP&on=0\ns_port=82\nr_port=82\nprotocol name=tcp\n"},
        {"blank", "s_ip=192.168.1. 20\ns_port=83\nr_port=83\nprotocol name=tcp\n"},
        {"bytes", "s_ip=192.168.1.\xff\xfe\ns_port=84\nr_port=84\nprotocol name=tcp\n"},
        {"word", "s_ip=192.168.1.20\ns_port=85,abc\nr_port=85,86\nprotocol name=tcp\n"},
        {"huge", "s_ip=192.168.1.20\ns_port=" + big + "\nr_port=87\nprotocol name=tcp\n"},
        {"proto", "s_ip=192.168.1.20\ns_port=88\nr_port=88\nprotocol name=tcp_udp\n"},
        {"odd\x01name", "s_ip=192.168.1.20\ns_port=89\nr_port=89\nprotocol name=tcp\n"},
    };
    // Marks that break no section header or request pass ("web@home&more"); the router holds it.
    std::string rules = "[web@home&more]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=8080\nr_port=80\nprotocol name=tcp\n";
    for (const Bad &b : bad) { rules += std::string("[") + b.name + "]\nenabled=1\nr_ip=127.0.0.1\n" + b.keys; }
    WriteFile(kRuleFile, rules);
    ASSERT_TRUE(StartRouter("a"));

    TOVUPFApplyOptions options{};
    options.szRouter = "127.0.0.1";
    TOVUPFApplyReport *report = nullptr;
    EXPECT_EQ(TOVUPFApplyRouter(&options, &report), TOVUPF_APPLY_FAILED);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->nRules, static_cast<int>(bad.size()) + 1);
    EXPECT_STREQ(report->pRules[0].szRule, "web@home&more");
    EXPECT_EQ(report->pRules[0].nStatus, TOVUPF_RULE_APPLIED) << report->pRules[0].szReason;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        const TOVUPFRuleReport &r = report->pRules[i + 1];
        EXPECT_STREQ(r.szRule, bad[i].name);
        EXPECT_EQ(r.nStatus, TOVUPF_RULE_INVALID) << r.szRule << ": " << r.szReason;
        EXPECT_NE(r.szReason[0], '\0') << r.szRule;
    }
    TOVUPFApplyReportFree(report);
    EXPECT_TRUE(HasLog("rule glob of router 127.0.0.1 refused: s_ip is not a dotted IPv4 address", LOG_ERR))
        << tovutest::DumpLogs();
    EXPECT_EQ(router_.Table(), (std::vector<std::string>{"port 1 tcp 192.168.1.20 80 8080 on"}));
}

// Router settings become part of every request line: one that would change its meaning stops the
// run before anything is sent.
TEST_F(ApplyRoad, RouterSettingsThatWouldBendTheRequestLineAreRefused) {
    ASSERT_TRUE(StartRouter("a"));
    const std::string good = ReadFile("/etc/portforward/router.conf");
    // Percent-encoded, 400 "&" take 1200 bytes: a filled value that long would go out cut.
    char stored[8192] = {};
    ASSERT_NE(TLIBCCryptSzEncrypt(std::string(400, '&').c_str(), stored, sizeof stored), 0);
    const std::string pass = good.substr(good.find("pass="));
    const std::vector<std::pair<std::string, std::string>> bends = {
        {"conn_port=8080", "conn_port=8080/evil?x="},
        {"conn_type=http", "conn_type=http://127.0.0.1:8080/x#"},
        {"user=admin", "user=" + std::string(100 * 1024, 'u')},
        {pass, "pass=" + std::string(stored) + "\n"},
    };
    for (const auto &[from, to] : bends) {
        std::string bent = good;
        bent.replace(bent.find(from), from.size(), to);
        WriteFile("/etc/portforward/router.conf", bent);
        Result r = Pfctl({"apply", "127.0.0.1"});
        EXPECT_EQ(r.rc, 1) << to.substr(0, 40);
        EXPECT_NE(r.out.find("the settings of router 127.0.0.1 cannot be used"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(router_.Requests().empty());
}

// A user name holding ":" must not make the log show the rest of the credentials, nor the
// password where a query carries it percent-encoded.
TEST_F(ApplyRoad, FailedRequestsLogThePasswordMaskedWhateverTheUserName) {
    const std::string password = "Zq9Xw7&admin=1#frag";
    tovutest::WriteFile("/var/lib/portforward/router.des", ReadFile(TOVU_SOURCE_DIR "/data/localrouter/router.des"));
    tovutest::WriteFile("/var/lib/portforward/router.tov", ReadFile(TOVU_SOURCE_DIR "/data/localrouter/router.tov"));
    char stored[4096] = {};
    ASSERT_NE(TLIBCCryptSzEncrypt(password.c_str(), stored, sizeof stored), 0);
    WriteFile("/etc/portforward/router.conf", std::string("[127.0.0.1]\nconn_type=http\nconn_port=8080\n"
                                                          "use_custom_account=on\nuser=ad:min\npass=") + stored + "\n");
    TOVUPFApplyOptions options{};
    options.szRouter = "127.0.0.1";
    TOVUPFApplyReport *report = nullptr;
    EXPECT_EQ(TOVUPFApplyRouter(&options, &report), TOVUPF_APPLY_FAILED);  // nobody listens
    ASSERT_NE(report, nullptr);
    EXPECT_NE(std::string(report->szError).find("the router did not answer"), std::string::npos) << report->szError;
    TOVUPFApplyReportFree(report);
    EXPECT_TRUE(HasLog("login.cgi?user=ad%3Amin&pass=********]", LOG_ERR)) << tovutest::DumpLogs();
    const std::string logs = tovutest::DumpLogs();
    for (const std::string &form : {password, std::string("Zq9Xw7%26admin%3D1%23frag"), std::string("admin=1#frag")}) {
        EXPECT_EQ(logs.find(form), std::string::npos) << form << "\n" << logs;
    }
}

// A user name lands in the form login's body and the local router's query: the router must get
// the name itself, whatever marks it holds.
TEST_F(ApplyRoad, UserNamesWithMarksLogIn) {
    const std::string user = "ad&min #1 {a,b} ${pass} %41+";
    for (const std::string model : {"form200", ""}) {
        char stored[4096] = {};
        ASSERT_NE(TLIBCCryptSzEncrypt(kPassword, stored, sizeof stored), 0);
        std::string settings = "[127.0.0.1]\n";
        if (model.empty()) {
            WriteFile("/var/lib/portforward/router.des", ReadFile(TOVU_SOURCE_DIR "/data/localrouter/router.des"));
            WriteFile("/var/lib/portforward/router.tov", ReadFile(TOVU_SOURCE_DIR "/data/localrouter/router.tov"));
        } else {
            settings += "brand=samplenet\nmodel=" + model + "\nversion=1.0\n";
        }
        WriteFile("/etc/portforward/router.conf", settings + "conn_type=http\nconn_port=8080\nuse_custom_account=on\n"
                                                             "user=" + user + "\npass=" + stored + "\n");
        SimRouterOptions options;
        options.personality = model.empty() ? "a" : "b";
        options.user = user;
        options.password = kPassword;
        ASSERT_TRUE(router_.Start(options));

        Result r = Pfctl({"apply", "127.0.0.1", "--src-ip", "192.168.1.10"});

        EXPECT_EQ(r.rc, 0) << (model.empty() ? "local router" : model) << "\n" << testing::PrintToString(r);
        router_.Stop();
    }
}

// ------------------------------------------------------------------ two at once

pid_t Spawn(const std::vector<std::string> &args, const std::string &out) {
    pid_t pid = fork();
    if (pid == 0) {
        std::FILE *f = std::fopen(out.c_str(), "w");
        if (f != nullptr) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        std::vector<char *> argv = {const_cast<char *>(kPfctl)};
        for (const auto &a : args) { argv.push_back(const_cast<char *>(a.c_str())); }
        argv.push_back(nullptr);
        execv(kPfctl, argv.data());
        _exit(127);
    }
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ApplyRoad, TwentyConcurrentAddsKeepTwentyRules) {
    WriteFile(kRuleFile, "");
    std::vector<pid_t> children;
    for (int i = 0; i < 20; ++i) {
        children.push_back(Spawn({"rules", "add", "--sport", std::to_string(3000 + i), "--proto", "tcp", "--ip",
                                  "192.168.1.20", "--router", "127.0.0.1"},
                                 "/var/tmp/add-" + std::to_string(i)));
    }
    for (std::size_t i = 0; i < children.size(); ++i) {
        EXPECT_EQ(Wait(children[i]), 0) << ReadFile("/var/tmp/add-" + std::to_string(i));
    }
    HashNode *rules = TOVUPFRuleGet();
    EXPECT_EQ(TOVUPFCountNodeNumber(rules, nullptr), 20);
    TOVUPFConfFree(rules);
}

// The second apply waits for the first instead of sharing its work files; each report is true.
TEST_F(ApplyRoad, ConcurrentAppliesTakeTurns) {
    WriteRouter("form200");
    ASSERT_TRUE(StartRouter("b"));
    pid_t first = Spawn({"apply", "127.0.0.1"}, "/var/tmp/apply-1");
    pid_t second = Spawn({"apply", "127.0.0.1"}, "/var/tmp/apply-2");
    EXPECT_EQ(Wait(first), 0) << ReadFile("/var/tmp/apply-1");
    EXPECT_EQ(Wait(second), 0) << ReadFile("/var/tmp/apply-2");
    EXPECT_EQ(router_.Table(), (std::vector<std::string>{"rules - tcp 192.168.1.20 80 8080 on",
                                                         "rules - both 192.168.1.30 16881-16889 6881-6889 on"}));
}

// A killed run cannot remove its session cookie; the next run does, and leaves a live
// process's file alone.
TEST_F(ApplyRoad, TheNextRunRemovesTheCookieOfAKilledOne) {
    ASSERT_TRUE(StartRouter("a", "stall-add"));
    pid_t killed = Spawn({"apply", "127.0.0.1", "--src-ip", "192.168.1.10"}, "/var/tmp/apply-killed");
    const std::string cookie = "/tmp/pfHeader." + std::to_string(killed);
    for (int i = 0; i < 200 && !tovutest::FileExists(cookie); ++i) { usleep(10 * 1000); }
    ASSERT_TRUE(tovutest::FileExists(cookie)) << ReadFile("/var/tmp/apply-killed");
    kill(killed, SIGTERM);
    EXPECT_EQ(Wait(killed), 128 + SIGTERM);
    ASSERT_TRUE(tovutest::FileExists(cookie));
    const std::string live = "/tmp/pfHeader." + std::to_string(getppid());
    WriteFile(live, "Set-Cookie: theirs\n");
    router_.Stop();
    ASSERT_TRUE(StartRouter("a"));

    Result r = Pfctl({"apply", "127.0.0.1", "--src-ip", "192.168.1.10"});

    EXPECT_EQ(r.rc, 0) << testing::PrintToString(r);
    EXPECT_FALSE(tovutest::FileExists(cookie));
    EXPECT_TRUE(tovutest::FileExists(live));
}

TEST_F(ApplyRoad, AnApplyThatCannotGetTheLockRefusesClearly) {
    tovutest::SetDefaultsValue("pf_lock_wait", "0");
    ASSERT_TRUE(StartRouter("a"));
    ASSERT_EQ(TOVUPFLockAcquire(0), 0);
    Result r = Pfctl({"apply", "127.0.0.1"});
    Result add = Pfctl({"rules", "add", "--sport", "99", "--proto", "tcp", "--router", "127.0.0.1"});
    TOVUPFLockRelease();

    EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
    EXPECT_NE(r.out.find("another apply, database update or settings change is running"), std::string::npos) << r.out;
    EXPECT_EQ(add.rc, 1) << testing::PrintToString(add);
    EXPECT_NE(add.out.find("nothing was changed"), std::string::npos) << add.out;
    EXPECT_TRUE(router_.Requests().empty());
    EXPECT_EQ(ReadFile(kRuleFile), kRules);
}

}  // namespace
