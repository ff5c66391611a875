// Whole applications of rules through the library's apply road, as the appliance's back end
// runs them, with the real curl against the simulated routers and the sample router database.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/sim_router_process.h"
#include "support/syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using tovutest::HasLog;
using tovutest::Lines;
using tovutest::ReadFile;
using tovutest::SimRouter;
using tovutest::SimRouterOptions;
using tovutest::WriteFile;

constexpr const char *kRouter = "127.0.0.1";
constexpr const char *kOtherRouter = "127.0.0.2";
constexpr int kPort = 8080;
constexpr const char *kPassword = "Sesame-7f3e";
constexpr const char *kAppliance = "192.168.1.10";
constexpr const char *kRuleFile = tovu::paths::kRuleConf;
constexpr const char *kRouterFile = tovu::paths::kRouterConf;

// Four enabled rules for the router (a single port, two ports, a range, a port with a range;
// some without "s_ip"), a disabled one, and one of another router.
constexpr const char *kRules =
    "[web]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=8080\nr_port=80\nprotocol name=tcp\n"
    "[remote]\nenabled=1\nr_ip=127.0.0.1\ns_port=22,443\nr_port=2222,8443\nprotocol name=tcp\n"
    "[torrent]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.30\ns_port=6881-6889\nr_port=16881-16889\n"
    "protocol name=all\n"
    "[media]\nenabled=1\nr_ip=127.0.0.1\ns_port=53,5000-5002\nr_port=5353,5000-5002\nprotocol name=udp\n"
    "[desktop]\nenabled=0\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=3389\nr_port=3389\nprotocol name=tcp\n"
    "[elsewhere]\nenabled=1\nr_ip=127.0.0.2\ns_ip=192.168.1.20\ns_port=21\nr_port=21\nprotocol name=tcp\n";

std::string OldEntry(const std::string &table, const std::string &id, const std::string &port,
                     const std::string &name = "old") {
    return R"({"table": ")" + table + R"(", "id": )" + id +
           R"(, "name": ")" + name + R"(", "proto": "tcp", "host": "192.168.1.99", "ext": [")" + port + R"("], "int": [")" +
           port + R"("], "enabled": true})";
}

struct Personality {
    const char *name;
    const char *model;
    std::string oldTable;                 // what the router holds before the run
    std::vector<std::string> oldLines;    // the same as the router lists it
    std::vector<std::string> table;       // what it must hold after the run
    std::string progress;                 // the road's progress steps
};

std::string Progress(const char *kind, int total, int step = 1) {
    std::string text;
    for (int i = step; i <= total; i += step) {
        text += std::string("progress ") + kind + " " + std::to_string(i) + "/" + std::to_string(total) + "\n";
    }
    return text;
}

const std::vector<Personality> &Personalities() {
    static const std::vector<Personality> all = {
        // Ports and ranges in separate tables, one entry per port or range, removed one by one: the
        // table is read first, entries made by hand stay and the rules go to the free entries.
        {"a", "basic100",
         "{\"entries\": [" + OldEntry("port", "1", "21") + ", " + OldEntry("port", "7", "23") + ", " +
             OldEntry("range", "3", "25") + "]}",
         {"port 1 tcp 192.168.1.99 21 21 on", "port 7 tcp 192.168.1.99 23 23 on",
          "range 3 tcp 192.168.1.99 25 25 on"},
         {"port 1 tcp 192.168.1.99 21 21 on", "port 2 tcp 192.168.1.20 80 8080 on",
          "port 3 tcp 192.168.1.10 2222 22 on", "port 4 tcp 192.168.1.10 8443 443 on",
          "port 5 udp 192.168.1.10 5353 53 on", "port 7 tcp 192.168.1.99 23 23 on",
          "range 1 both 192.168.1.30 16881-16889 6881-6889 on", "range 2 udp 192.168.1.10 5000-5002 5000-5002 on",
          "range 3 tcp 192.168.1.99 25 25 on"},
         Progress("add", 6)},
        // One entry per rule holding all its ports and ranges; all deleted at once.
        {"b", "form200", "{\"entries\": [" + OldEntry("rules", "null", "21") + "]}",
         {"rules - tcp 192.168.1.99 21 21 on"},
         {"rules - tcp 192.168.1.20 80 8080 on", "rules - tcp 192.168.1.10 2222,8443 22,443 on",
          "rules - both 192.168.1.30 16881-16889 6881-6889 on",
          "rules - udp 192.168.1.10 5353,5000-5002 53,5000-5002 on"},
         Progress("clear", 1) + Progress("add", 4)},
        // The whole table of six entries in one request, one port or range per entry.
        {"c", "batch300", "{\"entries\": [" + OldEntry("rules", "1", "21") + "]}",
         {"rules 1 tcp 192.168.1.99 21 21 on"},
         {"rules 1 tcp 192.168.1.20 80 8080 on", "rules 2 tcp 192.168.1.10 2222 22 on",
          "rules 3 tcp 192.168.1.10 8443 443 on", "rules 4 both 192.168.1.30 16881-16889 6881-6889 on",
          "rules 5 udp 192.168.1.10 5353 53 on", "rules 6 udp 192.168.1.10 5000-5002 5000-5002 on"},
         Progress("clear", 1) + Progress("add", 6, 6)},
        // One port per entry, numbered by place: a delete moves the later entries up. The table is
        // read first; the old entries are ours that no rule asks for (the rules fill all 16), so
        // they go, the last first, before the adds.
        {"d", "session400",
         "{\"entries\": [" + OldEntry("nat", "1", "21", "tovu7") + ", " + OldEntry("nat", "2", "23", "tovu8") + "]}",
         {"nat 1 tcp 192.168.1.99 21 21 on", "nat 2 tcp 192.168.1.99 23 23 on"},
         [] {
             std::vector<std::string> t = {"tcp 192.168.1.20 80 8080", "tcp 192.168.1.10 2222 22", "tcp 192.168.1.10 8443 443"};
             for (int p = 0; p < 9; ++p) {
                 t.push_back("both 192.168.1.30 " + std::to_string(16881 + p) + " " + std::to_string(6881 + p));
             }
             t.push_back("udp 192.168.1.10 5353 53");
             for (int p = 5000; p <= 5002; ++p) { t.push_back("udp 192.168.1.10 " + std::to_string(p) + " " + std::to_string(p)); }
             for (std::size_t i = 0; i < t.size(); ++i) { t[i] = "nat " + std::to_string(i + 1) + " " + t[i] + " on"; }
             return t;
         }(),
         Progress("add", 16)},  // each removal is a step of its own, no progress line
    };
    return all;
}

const Personality &ByName(const std::string &name) {
    for (const auto &p : Personalities()) {
        if (name == p.name) { return p; }
    }
    std::abort();
}

std::string StoredPassword(const char *plain) {
    char stored[4096] = {};
    if (TLIBCCryptSzEncrypt(plain, stored, sizeof stored) == 0) { std::abort(); }
    return stored;
}

struct Outcome {
    int rc = -1;
    std::string output;    // the road's step lines
    std::string progress;  // the progress steps among them
    std::string error;
    int errorCode = -1;    // the report's, which is also the call's last error
    std::vector<std::pair<std::string, int>> rules;  // name and status, in report order
};

// Runs the road in this process, so that the library's log lines are captured.
Outcome Apply(TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT) {
    if (options.szRouter == nullptr) { options.szRouter = kRouter; }
    if (options.szSrcIp == nullptr) { options.szSrcIp = kAppliance; }
    Outcome out;
    FILE *lines = std::tmpfile();
    options.pSteps = lines;
    TOVUPFApplyReport *report = nullptr;
    out.rc = TOVUPFApplyRouter(&options, &report);
    if (report != nullptr) {
        out.error = report->szError;
        out.errorCode = report->nError;
        EXPECT_EQ(TOVUPFErrorLast()->nCode, out.rc == TOVUPF_APPLY_FAILED ? report->nError : TOVUPF_E_NONE);
        for (int i = 0; i < report->nRules; ++i) {
            const TOVUPFRuleReport *r = TOVUPFApplyReportRule(report, i);
            out.rules.emplace_back(r->szRule, r->nStatus);
        }
    }
    TOVUPFApplyReportFree(report);
    std::rewind(lines);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, lines)) > 0) { out.output.append(buf, n); }
    std::fclose(lines);
    for (const std::string &line : Lines(out.output)) {
        if (line.rfind("progress ", 0) == 0) { out.progress += line + "\n"; }
    }
    return out;
}

std::vector<std::pair<std::string, int>> AllRules(int status) {
    return {{"web", status}, {"remote", status}, {"torrent", status}, {"media", status}};
}

// What the library prints on standard output while it runs.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(1);
        int fd = open(kPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    std::string Finish() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        return ReadFile(kPath);
    }

private:
    static constexpr const char *kPath = "/var/tmp/stdout.txt";
    int saved_ = -1;
};

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        std::string problem = tovutest::InstallSampleDatabase();
        ASSERT_TRUE(problem.empty()) << problem;
        WriteFile(kRuleFile, kRules);
    }

    // Settings of the router under test (model-specific, or the local router when model is
    // empty) and of the other router, both with the custom account and a stored password.
    void WriteGateways(const std::string &model) {
        std::string pass = StoredPassword(kPassword);
        std::string text = std::string("[") + kRouter + "]\n";
        if (!model.empty()) { text += "brand=samplenet\nmodel=" + model + "\nversion=1.0\n"; }
        text += "conn_type=http\nconn_port=" + std::to_string(kPort) +
                "\nuse_custom_account=on\nuser=admin\npass=" + pass + "\n";
        text += std::string("[") + kOtherRouter + "]\nbrand=samplenet\nmodel=basic100\nversion=1.0\n" +
                "conn_type=http\nconn_port=8080\nuse_custom_account=on\nuser=admin\npass=" + pass + "\n";
        WriteFile(kRouterFile, text);
    }

    bool StartRouter(const Personality &p, const std::string &password = kPassword, bool errorPages = false) {
        SimRouterOptions options;
        options.personality = p.name;
        options.port = kPort;
        options.password = password;
        options.state = p.oldTable;
        options.errorPages = errorPages;
        return router_.Start(options);
    }

    SimRouter router_;
};

class EachRouter : public EndToEnd, public testing::WithParamInterface<std::string> {};

TEST_P(EachRouter, HoldsExactlyTheEnabledRulesOfThisRouterAfterTheRun) {
    const Personality &p = ByName(GetParam());
    WriteGateways(p.model);
    ASSERT_TRUE(StartRouter(p));
    ASSERT_EQ(router_.Table(), p.oldLines);
    std::string rulesBefore = ReadFile(kRuleFile);

    Outcome out = Apply();

    EXPECT_EQ(out.rc, TOVUPF_APPLY_OK) << out.output << out.error << tovutest::DumpLogs();
    // The old entries are gone (but where the model tells whose an entry is, those made by hand),
    // the disabled rule and the other router's rule never came.
    EXPECT_EQ(router_.Table(), p.table) << out.output;
    EXPECT_EQ(out.progress, p.progress);
    EXPECT_EQ(out.rules, AllRules(TOVUPF_RULE_APPLIED));
    // The session cookie goes with the run.
    EXPECT_FALSE(fs::exists("/tmp/pfHeader." + std::to_string(getpid())));
    EXPECT_EQ(ReadFile(kRuleFile), rulesBefore);
}

// The progress file as a user interface polling it sees it: lines only ever added, del= lines
// for the clearing as it is planned (or the removals of a run that reads the table first), then
// add= lines as the adds are judged, the file gone at the
// end.
TEST_P(EachRouter, TheProgressFileGrowsLineByLineAndGoesAtTheEnd) {
    // KIND=N/TOTAL for N from step to total by step.
    auto lines = [](const char *kind, int total, int step = 1) {
        std::string text;
        for (int n = step; n <= total; n += step) { text += std::string(kind) + "=" + std::to_string(n) + "/" + std::to_string(total) + "\n"; }
        return text;
    };
    // Pages cleared one entry at a time count each; one cleared whole counts its table at once. A
    // model that reads its table first counts only the entries of ours it removes (none on a's
    // router, the two stale ones on d's) and then its adds.
    const std::map<std::string, std::string> expected = {
        {"a", lines("add", 6)},
        {"b", lines("del", 16, 16) + lines("add", 4)},
        {"c", lines("del", 6, 6) + lines("add", 6, 6)},
        {"d", lines("del", 2) + lines("add", 16)}};
    const Personality &p = ByName(GetParam());
    WriteGateways(p.model);
    ASSERT_TRUE(StartRouter(p));
    // Held open once it appears, the file can be read to its end even after the run removes it.
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    std::thread poller([&] {
        int fd = -1;
        for (bool last = false; !last;) {
            last = done;
            if (fd < 0) { fd = open(tovu::paths::kProgress, O_RDONLY | O_CLOEXEC); }
            if (fd >= 0) {
                std::string text(4096, '\0');
                ssize_t n = pread(fd, text.data(), text.size(), 0);
                text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                if (seen.empty() || seen.back() != text) { seen.push_back(text); }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (fd >= 0) { close(fd); }
    });
    Outcome out = Apply();
    done = true;
    poller.join();
    EXPECT_EQ(out.rc, TOVUPF_APPLY_OK) << out.output << out.error;
    const std::string &whole = expected.at(p.name);
    ASSERT_FALSE(seen.empty()) << "the poller never saw the file";
    EXPECT_EQ(seen.back(), whole);
    for (const std::string &snapshot : seen) { EXPECT_EQ(whole.rfind(snapshot, 0), 0u) << snapshot; }
    EXPECT_FALSE(fs::exists(tovu::paths::kProgress));
}

// A router that answers an add well and forgets it is caught by its own table.
TEST_P(EachRouter, ARuleTheRouterForgotIsReportedFromItsTable) {
    const Personality &p = ByName(GetParam());
    WriteGateways(p.model);
    SimRouterOptions options;
    options.personality = p.name;
    options.port = kPort;
    options.password = kPassword;
    options.dropAdd = 1;
    ASSERT_TRUE(router_.Start(options));

    Outcome out = Apply();

    EXPECT_EQ(out.rc, TOVUPF_APPLY_FAILED) << out.output;
    auto expected = AllRules(TOVUPF_RULE_APPLIED);
    expected[0].second = TOVUPF_RULE_REFUSED;
    EXPECT_EQ(out.rules, expected) << out.output << out.error;
    EXPECT_TRUE(HasLog("rule web is not in the forwarding table of 127.0.0.1 after it was sent", LOG_ERR))
        << tovutest::DumpLogs();
    EXPECT_NE(out.error.find("not on the router: web"), std::string::npos) << out.error;
}

INSTANTIATE_TEST_SUITE_P(Personalities, EachRouter, testing::Values("a", "b", "c", "d"));

TEST_F(EndToEnd, ASecondRunLeavesTheSameTable) {
    const Personality &p = ByName("b");
    WriteGateways(p.model);
    ASSERT_TRUE(StartRouter(p));
    ASSERT_EQ(Apply().rc, 0);
    Outcome again = Apply();
    EXPECT_EQ(again.rc, 0) << again.output;
    EXPECT_EQ(router_.Table(), p.table);
}

// The batched router has six slots; a seventh job would never be sent, so nothing is changed.
TEST_F(EndToEnd, MoreRulesThanABatchedPageHoldsChangesNothing) {
    const Personality &p = ByName("c");
    WriteGateways(p.model);
    WriteFile(kRuleFile, std::string(kRules) +
                             "[ftp]\nenabled=1\nr_ip=127.0.0.1\ns_port=21\nr_port=2121\nprotocol name=tcp\n");
    ASSERT_TRUE(StartRouter(p));
    std::string rulesBefore = ReadFile(kRuleFile);

    Outcome out = Apply();

    EXPECT_EQ(out.rc, TOVUPF_APPLY_FAILED);
    EXPECT_TRUE(HasLog("the PF port page of router 127.0.0.1 takes at most 6 entries, the rules need 7", LOG_ERR))
        << tovutest::DumpLogs();
    EXPECT_EQ(router_.Table(), p.oldLines);
    EXPECT_TRUE(router_.Requests().empty());
    EXPECT_EQ(out.progress, "") << out.progress;
    EXPECT_EQ(ReadFile(kRuleFile), rulesBefore);
}

// The local router's files lie in the clear in /var/lib/portforward; its login sends the
// password in the query, so the debug printout has something to mask.
class LocalRouterDebug : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        fs::copy_file(TOVU_SOURCE_DIR "/data/localrouter/router.des", "/var/lib/portforward/router.des");
        fs::copy_file(TOVU_SOURCE_DIR "/data/localrouter/router.tov", "/var/lib/portforward/router.tov");
        WriteGateways("");
        ASSERT_TRUE(StartRouter(ByName("a")));
    }
};

TEST_F(LocalRouterDebug, PrintsEveryRequestWithThePasswordMasked) {
    StdoutCapture capture;
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    options.blDebug = 1;
    Outcome out = Apply(options);
    std::string printed = capture.Finish();

    EXPECT_EQ(out.rc, TOVUPF_APPLY_OK) << out.output << tovutest::DumpLogs();
    // The local router's model clears every entry first.
    EXPECT_EQ(router_.Table(), (std::vector<std::string>{
                                   "port 1 tcp 192.168.1.20 80 8080 on", "port 2 tcp 192.168.1.10 2222 22 on",
                                   "port 3 tcp 192.168.1.10 8443 443 on", "port 4 udp 192.168.1.10 5353 53 on",
                                   "range 1 both 192.168.1.30 16881-16889 6881-6889 on",
                                   "range 2 udp 192.168.1.10 5000-5002 5000-5002 on"}));
    EXPECT_NE(printed.find("url=\nhttp://127.0.0.1:8080/login.cgi?user=admin&pass=********\n"), std::string::npos)
        << printed;
    EXPECT_EQ(printed.find(kPassword), std::string::npos);
    EXPECT_EQ(out.output.find(kPassword), std::string::npos);
    // Every request that reached the router was printed, and nothing else was.
    int shown = 0;
    for (std::size_t at = printed.find("url=\n"); at != std::string::npos; at = printed.find("url=\n", at + 1)) {
        ++shown;
    }
    EXPECT_EQ(shown, static_cast<int>(router_.Requests().size()));
}

TEST_F(LocalRouterDebug, DryRunSendsNothingAndShowsThePlan) {
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    options.blDryRun = 1;
    Outcome out = Apply(options);

    EXPECT_EQ(out.rc, TOVUPF_APPLY_OK) << out.output << tovutest::DumpLogs();
    EXPECT_TRUE(router_.Requests().empty());
    EXPECT_EQ(router_.Table(), ByName("a").oldLines);
    EXPECT_NE(out.output.find("would send for login: GET http://127.0.0.1:8080/login.cgi?user=admin&pass=********\n"),
              std::string::npos) << out.output;
    EXPECT_NE(out.output.find("/fw_port_del.cgi?id=8\n"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("/fw_range_set.cgi?id=2&name="), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find(kPassword), std::string::npos);
    EXPECT_EQ(out.rules, AllRules(TOVUPF_RULE_NOT_SENT));
}

// A router that will not let the run in: the run stops before it changes anything, says why,
// and reports nothing as applied.
struct Refusal {
    const char *name;
    bool start;          // is the router there at all
    bool wrongPassword;  // it refuses the account
    bool errorPages;     // it answers everything with an error page
    const char *reason;  // what the log says
    int code;            // TOVUPF_E_* of the run
};

void PrintTo(const Refusal &refusal, std::ostream *os) { *os << refusal.name; }

const Refusal kRefusals[] = {
    {"RefusesTheLogin", true, true, false, "login to 127.0.0.1 failed: ", TOVUPF_E_LOGIN},
    {"AnswersWithErrorPages", true, false, true, "HTTP 500: Error 500 Internal Server Error", TOVUPF_E_LOGIN},
    {"IsNotListening", false, false, false, "the router did not answer", TOVUPF_E_UNREACHABLE},
};

class RefusingRouter : public EndToEnd,
                       public testing::WithParamInterface<std::tuple<std::string, Refusal>> {};

TEST_P(RefusingRouter, EndsTheRunWithoutReportingAnyRule) {
    const auto &[name, refusal] = GetParam();
    const Personality &p = ByName(name);
    WriteGateways(p.model);
    if (refusal.start) {
        ASSERT_TRUE(StartRouter(p, refusal.wrongPassword ? "not-the-password" : kPassword, refusal.errorPages));
    }
    std::string rulesBefore = ReadFile(kRuleFile);
    std::string routersBefore = ReadFile(kRouterFile);

    Outcome out = Apply();

    EXPECT_EQ(out.rc, TOVUPF_APPLY_FAILED);
    EXPECT_EQ(out.errorCode, refusal.code) << out.error;
    EXPECT_TRUE(HasLog("login to 127.0.0.1 failed", LOG_ERR)) << tovutest::DumpLogs();
    EXPECT_TRUE(HasLog(refusal.reason, LOG_ERR)) << tovutest::DumpLogs();
    EXPECT_EQ(out.progress, "");
    EXPECT_EQ(out.rules, AllRules(TOVUPF_RULE_NOT_SENT));
    if (refusal.start) { EXPECT_EQ(router_.Table(), p.oldLines); }
    EXPECT_EQ(ReadFile(kRuleFile), rulesBefore);
    EXPECT_EQ(ReadFile(kRouterFile), routersBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusingRouter, testing::Combine(testing::Values("a", "b", "c"), testing::ValuesIn(kRefusals)),
    [](const testing::TestParamInfo<std::tuple<std::string, Refusal>> &param) {
        return std::get<1>(param.param).name + std::string("_") + std::get<0>(param.param);
    });

}  // namespace
