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
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/programs.h"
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
constexpr const char *kRuleFile = tovu::paths::kRuleConf;
// SetUp writes this into pf_request_timeout. The expected messages spell out "within 2 s" as text,
// so a new value here needs new messages too.
constexpr int kRequestSeconds = 2;

// One rule with a single TCP port and one with a range for all protocols. s_port is the port on
// the inner host and r_port the one on the router, and table rows print the router's first: web
// shows up as "80 8080".
constexpr const char *kRules =
    "[web]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=8080\nr_port=80\nprotocol name=tcp\n"
    "[torrent]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.30\ns_port=6881-6889\nr_port=16881-16889\n"
    "protocol name=all\n";

const char *const kOldTable =
    R"({"entries": [{"table": "port", "id": 3, "name": "old", "proto": "tcp", "host": "192.168.1.99",)"
    R"( "ext": ["21"], "int": ["21"], "enabled": true}]})";

using Result = tovutest::ProgramResult;  // out: standard output and error together

Result Pfctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kPfctl};
    argv.insert(argv.end(), args.begin(), args.end());
    return tovutest::RunProgram(argv);
}

class ApplyRoad : public testing::Test {
protected:
    void SetUp() override {
        std::string problem = tovutest::InstallSampleDatabase();
        ASSERT_TRUE(problem.empty()) << problem;
        // Small deadlines keep the hostile routers quick.
        tovutest::SetDefaultsValue("pf_connect_timeout", "1");
        tovutest::SetDefaultsValue("pf_request_timeout", std::to_string(kRequestSeconds));
        // The flood case quotes this number in its expected message, so the two have to change
        // together.
        tovutest::SetDefaultsValue("pf_answer_max_bytes", "1048576");
        // The model most tests use. A test that needs another one overwrites router.conf after
        // SetUp has run.
        WriteRouter("basic100");
        WriteFile(kRuleFile, kRules);
    }

    // Returns void because ASSERT_NE can only be used in a function that does. A failed assertion
    // leaves this helper before router.conf is written.
    static void WriteRouter(const std::string &model) {
        char stored[4096] = {};
        ASSERT_NE(TLIBCCryptSzEncrypt(kPassword, stored, sizeof stored), 0);
        WriteFile("/etc/portforward/router.conf", "[127.0.0.1]\nbrand=samplenet\nmodel=" + model +
                                                      "\nversion=1.0\nconn_type=http\nconn_port=8080\n"
                                                      "use_custom_account=on\nuser=admin\npass=" + stored + "\n");
    }

    // A rule of the router, as rule.conf holds it; no r_port when rport is null.
    static std::string Rule(const std::string &name, const std::string &host, const std::string &sport,
                            const char *rport, const std::string &proto, const char *enabled = "1") {
        return "[" + name + "]\nenabled=" + enabled + "\nr_ip=127.0.0.1\ns_ip=" + host + "\ns_port=" + sport + "\n" +
               (rport != nullptr ? std::string("r_port=") + rport + "\n" : "") + "protocol name=" + proto + "\n";
    }

    // The road in this process, so that its log lines are captured; the report in *report.
    static int ApplyHere(TOVUPFApplyReport **report) {
        TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
        options.szRouter = "127.0.0.1";
        int rc = TOVUPFApplyRouter(&options, report);
        EXPECT_NE(*report, nullptr);
        return rc;
    }

    // Returns whether the router came up, so callers wrap it in ASSERT_TRUE. The personality has
    // to fit the configured model: "a" goes with basic100 and the local router files, "b" with
    // form200.
    bool StartRouter(const std::string &personality, const std::string &misbehave = "") {
        SimRouterOptions options;
        options.personality = personality;
        options.password = kPassword;
        // Every start through this helper begins with the old entry again, so a loop that restarts
        // the router gives each pass the same starting table.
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
    bool changed;         // the run got past reading the table and planning
    const char *after;    // past it: which rules the router does not hold
};

// Prints the name alone, which keeps the parameter readable in test listings and failures.
void PrintTo(const Hostile &h, std::ostream *os) { *os << h.name; }

const Hostile kHostile[] = {
    {"Stalls", "stall", "login to 127.0.0.1 failed: the router gave no complete answer within 2 s", false, ""},
    {"Trickles", "trickle", "login to 127.0.0.1 failed: the router gave no complete answer within 2 s", false, ""},
    {"Floods", "flood", "login to 127.0.0.1 failed: the router's answer went beyond 1048576 bytes", false, ""},
    {"RedirectsForever", "redirect", "login to 127.0.0.1 failed: the router answered HTTP 302", false, ""},
    {"ClosesAtOnce", "close", "login to 127.0.0.1 failed: the router closed the connection without an answer", false,
     ""},
    {"Answers400ToEveryAdd", "add-400", "rule web: refused: the router answered HTTP 400: Error 400", true,
     "not every rule was applied; not on the router: web, torrent"},
    {"Answers500ToEveryAdd", "add-500", "rule web: refused: the router answered HTTP 500: Error 500", true,
     "not every rule was applied; not on the router: web, torrent"},
    // The add that stalled may or may not have been taken; the one after it was never sent.
    {"StallsAnAdd", "stall-add", "the router gave no complete answer within 2 s", true,
     "not on the router: torrent; sent, not confirmed: web"},
};

// ApplyRoad already derives from testing::Test, so only WithParamInterface is added for GetParam;
// TestWithParam would bring in a second Test base.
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
    if (h.changed) {
        EXPECT_NE(r.out.find(h.after), std::string::npos) << r.out;
    } else {
        EXPECT_EQ(r.out.find("not on the router"), std::string::npos) << r.out;
    }
    // The entry made by hand is never touched, whatever the router does.
    if (h.changed) { EXPECT_EQ(router_.Table().front(), "port 3 tcp 192.168.1.99 21 21 on") << r.out; }
    EXPECT_FALSE(tovutest::FileExists("/tmp/pfOutput"));
}

// Uses the name field in place of the default index, giving names such as
// Modes/HostileRouter.EndsInTimeSaysWhyAndReportsNoRuleApplied/Stalls.
INSTANTIATE_TEST_SUITE_P(Modes, HostileRouter, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<Hostile> &p) { return std::string(p.param.name); });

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

    // A caller of the library tells them by the step's kind, never by its words, and a rule's
    // requests by the rule the step names.
    struct Seen {
        int kind, rule;
        std::string ruleId, text;
    };
    std::vector<Seen> steps;
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    options.szRouter = "127.0.0.1";
    options.blDryRun = 1;
    options.pStepUser = &steps;
    options.pfnStep = [](const TOVUPFStep *step, void *user) {
        static_cast<std::vector<Seen> *>(user)->push_back({step->nKind, step->nRule, step->szRule, step->szText});
    };
    TOVUPFApplyReport *report = nullptr;
    EXPECT_EQ(TOVUPFApplyRouter(&options, &report), TOVUPF_APPLY_OK) << TOVUPFErrorLast()->szMessage;
    std::map<std::string, std::set<int>> kindsOf;
    std::set<std::string> addsOf;
    for (const Seen &s : steps) {
        for (const char *start : {"module for ", "flow for ", "would send for "}) {
            if (s.text.rfind(start, 0) == 0) { kindsOf[start].insert(s.kind); }
        }
        if (s.text.rfind("would send for PF add port", 0) == 0) {
            ASSERT_NE(TOVUPFApplyReportRule(report, s.rule), nullptr) << s.text;
            EXPECT_EQ(s.ruleId, TOVUPFApplyReportRule(report, s.rule)->szRule);
            addsOf.insert(s.ruleId);
        } else if (s.text.rfind("would send for log", 0) == 0) {
            EXPECT_EQ(s.rule, -1) << s.text;
        }
    }
    TOVUPFApplyReportFree(report);
    EXPECT_EQ(kindsOf["module for "], std::set<int>{TOVUPF_STEP_WOULD_MODULE});
    EXPECT_EQ(kindsOf["flow for "], std::set<int>{TOVUPF_STEP_WOULD_FLOW});
    EXPECT_EQ(kindsOf["would send for "], std::set<int>{TOVUPF_STEP_WOULD_SEND});
    EXPECT_EQ(addsOf, (std::set<std::string>{"web", "torrent"}));
    EXPECT_TRUE(router_.Requests().empty());
}

// A model that describes its status page: the outside address it shows is judged like the
// protocols' (the sample router shows what it is told to). IPv6 sides are reported, not sent.
TEST_F(ApplyRoad, TheStatusPageSaysWhetherTheForwardsCanBeReached) {
    struct {
        const char *wan;
        int result;
        int kind;
        int exit;
    } const cases[] = {{"11.0.0.1", TOVUPF_APPLY_OK, TOVUPF_OUTSIDE_PUBLIC, 0},
                       {"100.64.7.8", TOVUPF_APPLY_NO_PUBLIC_ADDRESS, TOVUPF_OUTSIDE_SHARED, 4},
                       {"", TOVUPF_APPLY_NO_PUBLIC_ADDRESS, TOVUPF_OUTSIDE_NONE, 4}};
    WriteFile(kRuleFile, std::string(kRules) + "[v6]\nenabled=1\nr_ip=127.0.0.1\nipv4=0\ns_ip6=auto\ns_port=22\n"
                                               "r_port=22\nprotocol name=tcp\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wan);
        SimRouterOptions options;
        options.personality = "a";
        options.password = kPassword;
        options.wanAddress = c.wan[0] != '\0' ? c.wan : "(not connected)";
        ASSERT_TRUE(router_.Start(options));
        TOVUPFApplyReport *report = nullptr;
        // The IPv6 rule alone is not for these pages.
        EXPECT_EQ(ApplyHere(&report), c.result == TOVUPF_APPLY_OK ? TOVUPF_APPLY_FAILED : c.result);
        EXPECT_EQ(report->nOutsideKind, c.kind);
        EXPECT_STREQ(report->szOutsideAddress, c.wan);
        const TOVUPFRuleReport &v6 = *TOVUPFApplyReportRule(report, 2);
        EXPECT_EQ(v6.nStatus6, TOVUPF_RULE_NOT_SENT);
        EXPECT_NE(std::string(v6.szReason6).find("web pages forward IPv4 only"), std::string::npos) << v6.szReason6;
        EXPECT_EQ(TOVUPFApplyReportRule(report, 0)->nStatus6, TOVUPF_RULE_NO_FAMILY);
        TOVUPFApplyReportFree(report);
        router_.Stop();
    }
    WriteFile(kRuleFile, kRules);
    SimRouterOptions options;
    options.personality = "a";
    options.password = kPassword;
    options.wanAddress = "10.1.2.3";
    ASSERT_TRUE(router_.Start(options));
    Result r = Pfctl({"apply", "127.0.0.1"});
    EXPECT_EQ(r.rc, 4) << testing::PrintToString(r);
    EXPECT_NE(r.out.find("10.1.2.3 is private"), std::string::npos) << r.out;
}

// A model that gives no way to confirm a rule: every rule is sent, none confirmed, and pfctl
// says so with a status of its own.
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
    EXPECT_NE(r.out.find("\nrule web: sent, not confirmed: nothing the router shows can confirm it\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nsent: 0 of 2 enabled rules confirmed on 127.0.0.1"), std::string::npos) << r.out;
    EXPECT_EQ(router_.Table().size(), 2u);
}

TEST_F(ApplyRoad, ARefusedAddIsReportedAndTheOtherRulesGoOn) {
    ASSERT_TRUE(StartRouter("a", "first-add-400"));
    TOVUPFApplyReport *report = nullptr;
    EXPECT_EQ(ApplyHere(&report), TOVUPF_APPLY_FAILED);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->nRules, 2);
    const TOVUPFRuleReport &web = *TOVUPFApplyReportRule(report, 0);
    const TOVUPFRuleReport &torrent = *TOVUPFApplyReportRule(report, 1);
    EXPECT_EQ(web.nStatus, TOVUPF_RULE_REFUSED);
    EXPECT_EQ(web.nCause, TOVUPF_E_REFUSED);
    EXPECT_NE(std::string(web.szReason).find("the router answered HTTP 400"), std::string::npos) << web.szReason;
    EXPECT_EQ(torrent.nStatus, TOVUPF_RULE_APPLIED) << torrent.szReason;
    EXPECT_EQ(torrent.nCause, TOVUPF_E_NONE);
    EXPECT_STREQ(torrent.szRouterPorts, "16881-16889");
    EXPECT_NE(std::string(report->szError).find("not on the router: web"), std::string::npos) << report->szError;
    TOVUPFApplyReportFree(report);
    EXPECT_TRUE(HasLog("router 127.0.0.1 refused rule web: the router answered HTTP 400", LOG_ERR))
        << tovutest::DumpLogs();
    EXPECT_EQ(router_.Table(), (std::vector<std::string>{"port 3 tcp 192.168.1.99 21 21 on",
                                                         "range 1 both 192.168.1.30 16881-16889 6881-6889 on"}));
}

// A rule is one thing on the router: when its entry on a page of one rule per request is
// refused, its entry on a page that takes the whole table in one request is not sent either.
TEST_F(ApplyRoad, ARuleRefusedOnOnePageSendsNothingForTheBatchedPage) {
    std::string desc = ReadFile(TOVU_SOURCE_DIR "/data/routerdb/samplenet/basic100/1.0/router.des");
    desc.replace(desc.find("[PF range page]\n"), 16, "[PF range page]\nadd type=all\n");
    tovutest::WriteEnciphered(tovutest::ModelDir("samplenet", "basic100", "1.0") + "/router.des", desc);
    WriteFile(kRuleFile, Rule("mixed", "192.168.1.20", "8080,6881-6889", "80,16881-16889", "tcp") +
                             Rule("web", "192.168.1.21", "8081", "81", "tcp"));
    ASSERT_TRUE(StartRouter("a", "first-add-400"));
    TOVUPFApplyReport *report = nullptr;

    EXPECT_EQ(ApplyHere(&report), TOVUPF_APPLY_FAILED);

    ASSERT_EQ(report->nRules, 2);
    EXPECT_EQ(TOVUPFApplyReportRule(report, 0)->nStatus, TOVUPF_RULE_REFUSED);
    EXPECT_EQ(TOVUPFApplyReportRule(report, 1)->nStatus, TOVUPF_RULE_APPLIED) << TOVUPFApplyReportRule(report, 1)->szReason;
    TOVUPFApplyReportFree(report);
    EXPECT_EQ(router_.Table(), (std::vector<std::string>{"port 2 tcp 192.168.1.21 81 8081 on"}));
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
        EXPECT_NE(r.out.find("\nrule web: applied (added)\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("done:"), std::string::npos) << r.out;
        EXPECT_LT(r.seconds, 1 + kRequestSeconds + 4) << r.out;
        EXPECT_EQ(router_.Table().size(), 3u);  // the rules and the entry made by hand
        router_.Stop();
    }
}

// ------------------------------------------------------------------ checked before any request

TEST_F(ApplyRoad, MoreRulesThanAPageHoldsAreRefusedBeforeAnyRequest) {
    // Each rule is a single TCP port and takes one entry of the port page, r1 mapping 2001 to 1001
    // and r12 mapping 2012 to 1012. Twelve entries do not fit a page of eight.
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
    // Not even a login was sent, so the count was checked against the page first.
    EXPECT_TRUE(router_.Requests().empty());
    // The old entry still has its id 3, so the table was not cleared and then filled again.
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
        {"proto", "s_ip=192.168.1.20\ns_port=88\nr_port=88\nprotocol name=all\x1b[2J\n"},
        {"noproto", "s_ip=192.168.1.20\ns_port=90\nr_port=90\n"},
        {"odd\x01name", "s_ip=192.168.1.20\ns_port=89\nr_port=89\nprotocol name=tcp\n"},
        {"nohost", "s_ip=0.0.0.0\ns_port=90\nr_port=90\nprotocol name=tcp\n"},
        {"everyone", "s_ip=255.255.255.255\ns_port=91\nr_port=91\nprotocol name=tcp\n"},
        {"group", "s_ip=224.0.0.1\ns_port=92\nr_port=92\nprotocol name=tcp\n"},
    };
    // Marks that break no section header or request pass ("web@home&more"); the router holds it.
    std::string rules = "[web@home&more]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=8080\nr_port=80\nprotocol name=tcp\n";
    for (const Bad &b : bad) { rules += std::string("[") + b.name + "]\nenabled=1\nr_ip=127.0.0.1\n" + b.keys; }
    WriteFile(kRuleFile, rules);
    ASSERT_TRUE(StartRouter("a"));

    TOVUPFApplyReport *report = nullptr;
    EXPECT_EQ(ApplyHere(&report), TOVUPF_APPLY_FAILED);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->nRules, static_cast<int>(bad.size()) + 1);
    const TOVUPFRuleReport &first = *TOVUPFApplyReportRule(report, 0);
    EXPECT_STREQ(first.szRule, "web@home&more");
    EXPECT_EQ(first.nStatus, TOVUPF_RULE_APPLIED) << first.szReason;
    for (std::size_t i = 0; i < bad.size(); ++i) {
        const TOVUPFRuleReport &r = *TOVUPFApplyReportRule(report, i + 1);
        EXPECT_STREQ(r.szRule, bad[i].name);
        EXPECT_EQ(r.nStatus, TOVUPF_RULE_INVALID) << r.szRule << ": " << r.szReason;
        EXPECT_NE(r.szReason[0], '\0') << r.szRule;
    }
    TOVUPFApplyReportFree(report);
    EXPECT_TRUE(HasLog("rule glob of router 127.0.0.1 refused: s_ip is not a dotted IPv4 address", LOG_ERR))
        << tovutest::DumpLogs();
    EXPECT_EQ(router_.Table(),
              (std::vector<std::string>{"port 1 tcp 192.168.1.20 80 8080 on", "port 3 tcp 192.168.1.99 21 21 on"}));
}

// A rule reads alike whichever way reaches the router: the protocol text by its first letters
// (anything but tcp... and udp... is both), every port entry a whole number, r_port required.
TEST_F(ApplyRoad, RulesReadAsEveryWayReadsThem) {
    WriteFile(kRuleFile, Rule("both", "192.168.1.20", "8080", "80", "bogus") +
                             Rule("tcpish", "192.168.1.21", "8081", "81", "TCP_UDP") +
                             Rule("junk", "192.168.1.22", "8082abc", "82", "tcp") +
                             Rule("norport", "192.168.1.23", "8083", nullptr, "tcp"));
    ASSERT_TRUE(StartRouter("a"));
    TOVUPFApplyReport *report = nullptr;

    EXPECT_EQ(ApplyHere(&report), TOVUPF_APPLY_FAILED);

    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->nRules, 4);
    struct Want {
        int status;
        const char *proto;
        const char *reason;
    } const want[] = {
        {TOVUPF_RULE_APPLIED, "all", ""},
        {TOVUPF_RULE_APPLIED, "tcp", ""},
        {TOVUPF_RULE_INVALID, "tcp", "s_port: \"8082abc\" is not a port"},
        {TOVUPF_RULE_INVALID, "tcp", "r_port: missing"},
    };
    for (int i = 0; i < 4; ++i) {
        const TOVUPFRuleReport &r = *TOVUPFApplyReportRule(report, i);
        EXPECT_EQ(r.nStatus, want[i].status) << r.szRule << ": " << r.szReason;
        EXPECT_STREQ(r.szProto, want[i].proto) << r.szRule;
        EXPECT_NE(std::string(r.szReason).find(want[i].reason), std::string::npos) << r.szRule << ": " << r.szReason;
        EXPECT_EQ(r.nCause, r.nStatus == TOVUPF_RULE_INVALID ? TOVUPF_E_INVALID : TOVUPF_E_NONE) << r.szRule;
    }
    TOVUPFApplyReportFree(report);
    EXPECT_EQ(router_.Table(), (std::vector<std::string>{"port 1 both 192.168.1.20 80 8080 on",
                                                         "port 2 tcp 192.168.1.21 81 8081 on",
                                                         "port 3 tcp 192.168.1.99 21 21 on"}));
}

// Two enabled rules of one router asking for the same outside port and protocol cannot both
// hold it: the later is refused, naming the earlier, and only the earlier reaches the router.
TEST_F(ApplyRoad, RulesAskingForTheSameOutsidePortAreRefusedByName) {
    WriteFile(kRuleFile, Rule("first", "192.168.1.20", "8080", "80", "tcp") +
                             Rule("second", "192.168.1.21", "8081", "80", "tcp") +
                             Rule("wide", "192.168.1.22", "7075-7085", "75-85", "all") +
                             Rule("udp", "192.168.1.23", "8083", "80", "udp") +
                             Rule("off", "192.168.1.24", "8084", "80", "udp", "0"));
    ASSERT_TRUE(StartRouter("a"));
    TOVUPFApplyReport *report = nullptr;

    EXPECT_EQ(ApplyHere(&report), TOVUPF_APPLY_FAILED);

    ASSERT_NE(report, nullptr);
    ASSERT_EQ(report->nRules, 4);
    const TOVUPFRuleReport &second = *TOVUPFApplyReportRule(report, 1);
    const TOVUPFRuleReport &wide = *TOVUPFApplyReportRule(report, 2);
    EXPECT_EQ(TOVUPFApplyReportRule(report, 0)->nStatus, TOVUPF_RULE_APPLIED);
    EXPECT_EQ(second.nStatus, TOVUPF_RULE_INVALID);
    EXPECT_EQ(second.nCause, TOVUPF_E_CONFLICT);
    EXPECT_STREQ(second.szReason, "outside port 80/tcp is asked for by rule first too");
    EXPECT_EQ(wide.nStatus, TOVUPF_RULE_INVALID);
    EXPECT_STREQ(wide.szReason, "outside port 80/tcp is asked for by rule first too");
    // The refused rule holds nothing, so it stands in no one's way.
    EXPECT_EQ(TOVUPFApplyReportRule(report, 3)->nStatus, TOVUPF_RULE_APPLIED) << TOVUPFApplyReportRule(report, 3)->szReason;
    TOVUPFApplyReportFree(report);
    EXPECT_EQ(router_.Table(), (std::vector<std::string>{"port 1 tcp 192.168.1.20 80 8080 on",
                                                         "port 2 udp 192.168.1.23 80 8083 on",
                                                         "port 3 tcp 192.168.1.99 21 21 on"}));
}

// Router settings become part of every request line: one that would change its meaning stops the
// run before anything is sent.
TEST_F(ApplyRoad, RouterSettingsThatWouldBendTheRequestLineAreRefused) {
    // Started although no request is expected, because its request list is the proof that nothing
    // was sent.
    ASSERT_TRUE(StartRouter("a"));
    // Every case is bent from this untouched copy, so each run sees just one bad setting.
    const std::string good = ReadFile("/etc/portforward/router.conf");
    // Percent-encoded, 400 "&" take 1200 bytes: a filled value that long would go out cut.
    char stored[8192] = {};
    ASSERT_NE(TLIBCCryptSzEncrypt(std::string(400, '&').c_str(), stored, sizeof stored), 0);
    // Takes everything from "pass=" to the end of the file, line break included, which is why its
    // replacement below ends with a line break of its own.
    const std::string pass = good.substr(good.find("pass="));
    const std::vector<std::pair<std::string, std::string>> bends = {
        {"conn_port=8080", "conn_port=8080/evil?x="},
        {"conn_type=http", "conn_type=http://127.0.0.1:8080/x#"},
        {"user=admin", "user=" + std::string(100 * 1024, 'u')},
        {pass, "pass=" + std::string(stored) + "\n"},
    };
    for (const auto &[from, to] : bends) {
        std::string bent = good;
        // The text to replace must be in the file: a find that fails returns npos, and replace
        // then throws instead of testing an unchanged file.
        bent.replace(bent.find(from), from.size(), to);
        WriteFile("/etc/portforward/router.conf", bent);
        Result r = Pfctl({"apply", "127.0.0.1"});
        // Labels the case with its first 40 characters, since the user name case is 100 KiB long.
        EXPECT_EQ(r.rc, 1) << to.substr(0, 40);
        EXPECT_NE(r.out.find("the settings of router 127.0.0.1 cannot be used"), std::string::npos) << r.out;
    }
    // One check after the loop covers all four runs, as the router stayed up throughout.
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
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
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
    // Sent without encoding, "&" would end the field, "%41" would arrive as "A" and "+" as a
    // blank.
    const std::string user = "ad&min #1 {a,b} ${pass} %41+";
    // The empty model stands for the local router. It comes second, so the form200 pass runs
    // before this test writes router.des and router.tov.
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
        // Filled in here because StartRouter has no parameter for the user name. The router gets
        // the plain name, so the login succeeds only if what arrives decodes to exactly that.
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
    std::vector<std::string> argv = {kPfctl};
    argv.insert(argv.end(), args.begin(), args.end());
    return tovutest::StartProgram(argv, out);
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
        EXPECT_EQ(tovutest::WaitProgram(children[i]), 0) << ReadFile("/var/tmp/add-" + std::to_string(i));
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
    EXPECT_EQ(tovutest::WaitProgram(first), 0) << ReadFile("/var/tmp/apply-1");
    EXPECT_EQ(tovutest::WaitProgram(second), 0) << ReadFile("/var/tmp/apply-2");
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
    EXPECT_EQ(tovutest::WaitProgram(killed), 128 + SIGTERM);
    ASSERT_TRUE(tovutest::FileExists(cookie));
    // As a kill between writing a replacement of the cookie file and putting it in place leaves it.
    const std::string replacement = cookie + "." + std::to_string(killed);
    WriteFile(replacement, "Set-Cookie: sid=1\n");
    const std::string live = "/tmp/pfHeader." + std::to_string(getppid());
    WriteFile(live, "Set-Cookie: theirs\n");
    const std::string other = cookie + ".1";  // no name of a file the library makes
    WriteFile(other, "Set-Cookie: theirs\n");
    router_.Stop();
    ASSERT_TRUE(StartRouter("a"));

    Result r = Pfctl({"apply", "127.0.0.1", "--src-ip", "192.168.1.10"});

    EXPECT_EQ(r.rc, 0) << testing::PrintToString(r);
    EXPECT_FALSE(tovutest::FileExists(cookie));
    EXPECT_FALSE(tovutest::FileExists(replacement));
    EXPECT_TRUE(tovutest::FileExists(live));
    EXPECT_TRUE(tovutest::FileExists(other));
}

TEST_F(ApplyRoad, AnApplyThatCannotGetTheLockRefusesClearly) {
    // With no time to wait, a pfctl that finds the lock taken gives up at once.
    tovutest::SetDefaultsValue("pf_lock_wait", "0");
    ASSERT_TRUE(StartRouter("a"));
    // The test process holds the lock while pfctl runs as a process of its own, so the refusal
    // shows that the lock works between processes.
    ASSERT_EQ(TOVUPFLockAcquire(0), 0);
    Result r = Pfctl({"apply", "127.0.0.1"});
    Result add = Pfctl({"rules", "add", "--sport", "99", "--proto", "tcp", "--router", "127.0.0.1"});
    // Released before any check, and no assertion stands between taking and releasing it, so a
    // failure cannot leave the test with the lock still held.
    TOVUPFLockRelease();

    EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
    EXPECT_NE(r.out.find("another apply, database update or settings change is running"), std::string::npos) << r.out;
    EXPECT_EQ(add.rc, 1) << testing::PrintToString(add);
    EXPECT_NE(add.out.find("nothing was changed"), std::string::npos) << add.out;
    EXPECT_TRUE(router_.Requests().empty());
    // The refused add left the rule file exactly as SetUp wrote it.
    EXPECT_EQ(ReadFile(kRuleFile), kRules);
}

// A helper script of the model that never ends must not hold the apply, nor its lock, beyond
// the helper deadline; its own children end with it.
TEST_F(ApplyRoad, AHelperThatOutlivesItsDeadlineFailsTheRunAndFreesTheLock) {
    const std::string dir = tovutest::ModelDir("samplenet", "basic100", "1.0");
    const std::string source = std::string(TOVU_SOURCE_DIR) + "/data/routerdb/samplenet/basic100/1.0/";
    const std::string desc = ReadFile(source + "router.des");
    const std::string ops = ReadFile(source + "router.tov");
    ASSERT_NE(desc.find("[global]\n"), std::string::npos);
    ASSERT_NE(ops.find("[login]\n"), std::string::npos);
    WriteFile(dir + "/slow.sh", "sleep 20 &\necho $! > /var/tmp/slow.pid\nwait\necho late\n");
    tovutest::SetDefaultsValue("pf_helper_timeout", "2");
    ASSERT_TRUE(StartRouter("a"));
    for (const char *module : {"tovu_exec_and_get_output", "tovu_exec_and_get_return"}) {
        std::string withHelper = desc;
        withHelper.insert(desc.find("[global]\n") + 9, "${tovu_custom_slow 0}=" + std::string(module) + "(slow.sh)\n");
        tovutest::WriteEnciphered(dir + "/router.des", withHelper);
        std::string withCall = ops;
        withCall.insert(ops.find("[login]\n") + 8, "${tovu_custom_slow 0}\n");
        tovutest::WriteEnciphered(dir + "/router.tov", withCall);
        std::remove("/var/tmp/slow.pid");
        tovutest::ClearLogs();

        TOVUPFApplyReport *report = nullptr;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ApplyHere(&report), TOVUPF_APPLY_FAILED) << module;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        EXPECT_LT(seconds, 10) << module;
        ASSERT_NE(report, nullptr);
        EXPECT_NE(std::string(report->szError).find("helper slow.sh"), std::string::npos) << report->szError;
        EXPECT_EQ(report->nError, TOVUPF_E_TIMEOUT);
        TOVUPFApplyReportFree(report);
        EXPECT_TRUE(HasLog("helper slow.sh ran out of its 2 s", LOG_ERR)) << module << "\n" << tovutest::DumpLogs();
        pid_t taker = fork();
        if (taker == 0) { _exit(TOVUPFLockAcquire(0) == 0 ? 0 : 1); }
        int status = -1;
        waitpid(taker, &status, 0);
        EXPECT_EQ(status, 0) << module << ": the lock is still held";
        const std::string sleeper = ReadFile("/var/tmp/slow.pid");
        ASSERT_FALSE(sleeper.empty()) << module;
        EXPECT_TRUE(tovutest::ProcessGoneWithin(std::stoi(sleeper), 5)) << module << ": the helper's own child still runs";
    }
    // Nothing of the run was sent past the login.
    for (const std::string &request : router_.Requests()) {
        EXPECT_EQ(request.find("fw_port_set"), std::string::npos) << request;
    }
}

}  // namespace
