// The job runner and the specific-job runner against a local router whose description and
// operation script each test writes, with a recording curl that shows exactly what was sent.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/curl_shim.h"
#include "support/files.h"
#include "support/jobplan_nodes.h"
#include "support/routerdb_files.h"
#include "support/syslog_capture.h"

namespace {

using tovutest::BuildChain;
using tovutest::Chain;
using tovutest::CountLogs;
using tovutest::HasLog;
using tovutest::ReadFile;
using tovutest::Section;
using tovutest::WriteFile;

constexpr const char *kLocalDesc = tovu::paths::kLocalDesc;
constexpr const char *kLocalScript = tovu::paths::kLocalOps;
// Account section that WriteRouter puts in front of each description. Scripts reach the password
// through ${pass}, and the debugging test relies on its value to tell the real request from the
// masked one on the screen.
constexpr const char *kAccount = "[router]\ndefault user=admin\ndefault pass=Pw-0815\n";

// One request as curl got it: its address and the options before it.
struct Sent {
    std::string url;
    std::vector<std::string> options;  // option names and values in order, the address left out

    // Names and values share one vector, so this finds either. It compares whole strings and does
    // not match a part of an option.
    bool Has(const std::string &option) const {
        for (const auto &o : options) {
            if (o == option) { return true; }
        }
        return false;
    }
};

std::string Unquote(const std::string &text) {
    // A value without an opening quote is returned as it is. Otherwise the loop below leaves out
    // the first and last character.
    if (text.size() < 2 || text.front() != '"') { return text; }
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        // Drops a backslash and keeps the character after it, so an escaped quote comes out as a
        // plain quote. The bound makes sure that the character after the backslash is still inside
        // the quotes.
        if (text[i] == '\\' && i + 2 < text.size()) { ++i; }
        out += text[i];
    }
    return out;
}

// curl gets its arguments as config lines on standard input ("-K -").
std::vector<Sent> SentRequests() {
    std::vector<Sent> sent;
    for (const auto &call : tovutest::CurlCalls()) {
        Sent s;
        std::size_t pos = 0;
        const std::string &in = call.input;
        while (pos < in.size()) {
            std::size_t end = in.find('\n', pos);
            // The last line may lack a line feed. Its end is then the end of the input, and the
            // next position lies past it, which stops the loop.
            if (end == std::string::npos) { end = in.size(); }
            std::string line = in.substr(pos, end - pos);
            pos = end + 1;
            // Searching backwards from position 0 can match only at the start of the line. The
            // prefix has 6 characters, the same 6 that are cut off below.
            if (line.rfind("url = ", 0) == 0) {
                s.url = Unquote(line.substr(6));
                continue;
            }
            // The name ends at the first space and the rest is the value, which may hold more
            // spaces. A line without a space adds one entry, a line with one adds two.
            std::size_t space = line.find(' ');
            s.options.push_back(line.substr(0, space));
            if (space != std::string::npos) { s.options.push_back(Unquote(line.substr(space + 1))); }
        }
        sent.push_back(s);
    }
    return sent;
}

// Addresses in the order they were sent, across all runs since the recording began. A test that
// runs several lists therefore sees them together.
std::vector<std::string> SentUrls() {
    std::vector<std::string> urls;
    for (const auto &s : SentRequests()) { urls.push_back(s.url); }
    return urls;
}

// The library keeps its state in globals such as gRouterVar, gblShowDebug and gblRun, which
// outlive a test. The fixture sets them before each test and puts the debug switches back
// afterwards.
class JobRunner : public testing::Test {
protected:
    void SetUp() override {
        // Installed before anything else can run curl. If this fails, the test body is not run,
        // but TearDown still is.
        ASSERT_TRUE(tovutest::InstallCurlShim({false, 0, "<html>ok</html>\n"}));
        TOVUPFInitRouterVar(&gRouterVar);
        gblShowDebug = 0;
        gblRun = 0;
        TOVUPFInit();
        // This gateway names no brand, model or version, and the runner then uses the local router
        // files. Tests that need the router database build a gateway of their own.
        gateway_ = Chain(tovutest::MakeGateway("127.0.0.1", {{"conn_type", "http"}, {"conn_port", "8080"}}));
    }
    void TearDown() override {
        TOVUPFFree();
        tovutest::RemoveCurlShim();
        gblShowDebug = 0;
        gblRun = 0;
    }

    // Account keys come first, so the description passed in has to open with a section header;
    // otherwise its keys would land in the [router] section. It may also be empty.
    static void WriteRouter(const std::string &desc, const std::string &script) {
        WriteFile(kLocalDesc, std::string(kAccount) + desc);
        WriteFile(kLocalScript, script);
    }

    // The description as the runner loads it, for the specific-job runner's argument.
    static Chain LoadDesc() {
        HashNode *desc = nullptr;
        // Gives an empty Chain when the file cannot be loaded. WriteRouter has to come first.
        if (TOVUPFConfGet(&desc, kLocalDesc, 1, 0, nullptr) < 0) { return nullptr; }
        return Chain(desc);
    }

    // Runs one separate job list. The chain lives only for this call, so whatever a later call
    // still sees, such as macro results, was kept by the library and not by the jobs.
    int Run(const std::vector<Section> &jobs, int firstIndex = 1) {
        Chain list = BuildChain(jobs);
        return TOVUPFCGIRunJobList(list.get(), gateway_.get(), firstIndex);
    }

    Chain gateway_;
};

TEST_F(JobRunner, PerRuleJobsEachSendTheirOwnRequestsWithTheNextRuleId) {
    // No "add type" is given here, so each job sends its own copy of the script. Ids begin at 1,
    // the first job gets 1 and the second 2.
    WriteRouter("[PF port page]\nsupport port=single\nrule id start=1\n",
                "[PF add port]\nhttp://h/add?id=${rule_id}&ext=${rport}&int=${sport}\n");
    EXPECT_EQ(Run({{"PF add port", {{"s_port", "80"}, {"r_port", "8080"}}},
                   {"PF add port", {{"s_port", "443"}, {"r_port", "8443"}}}}),
              0);
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"http://h/add?id=1&ext=8080&int=80",
                                                    "http://h/add?id=2&ext=8443&int=443"}));
    // After the run this holds the last id given out, not the next free one.
    EXPECT_EQ(gRouterVar.nAddPortId, 2);
}

TEST_F(JobRunner, BatchedJobsFillOneScriptThatIsSentOnceAtTheEnd) {
    // The range 1-3 writes each parameter three times. The first job fills copy 1 and the second
    // copy 2. Nothing fills copy 3, so it takes the text after the colon: p3=0 and on3=off, while
    // a copy that a job did fill turns "on".
    WriteRouter("[PF port page]\nsupport port=single\nadd type=all\n",
                "[PF add port]\nhttp://h/all?x=1&p${num1-3}=${sport:0}&on${num1-3}=${on:off}\n");
    EXPECT_EQ(Run({{"PF add port", {{"s_port", "80"}, {"r_port", "80"}}},
                   {"PF add port", {{"s_port", "443"}, {"r_port", "443"}}}}),
              0);
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"http://h/all?x=1&p1=80&p2=443&p3=0&on1=on&on2=on&on3=off"}));
    EXPECT_EQ(gRouterVar.nAddPortId, 2);
}

// A later pass fills only its own copies: values that earlier passes filled in are not read
// again, even when they look like variables (a password holding "${...}"). Only text tagged
// with a later job's index, as a copy of that job would be, is still that job's to fill.
TEST_F(JobRunner, BatchedPassesLeaveWhatEarlierPassesFilledIn) {
    // Written without WriteRouter because the password itself has to contain variables. If the
    // second pass read the filled-in text again, ${sport} inside the password would turn into 443.
    WriteFile(kLocalDesc, "[router]\ndefault user=admin\ndefault pass=a${sport}b${x}c\n"
                          "[PF port page]\nsupport port=single\nadd type=all\n");
    WriteFile(kLocalScript, "[PF add port]\nhttp://h/all?pw=${pass}&p${num1-2}=${sport}\n");
    EXPECT_EQ(Run({{"PF add port", {{"s_port", "80"}, {"r_port", "80"}}},
                   {"PF add port", {{"s_port", "443"}, {"r_port", "443"}}}}),
              0);
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"http://h/all?pw=a${sport}b${x}c&p1=80&p2=443"}));
}

TEST_F(JobRunner, JobsWithoutScriptArePassedOverButTakeTheirIndex) {
    // The add job's tag 4 is filled only if the three jobs before it took indexes 1 to 3.
    WriteRouter("[PF port page]\nsupport port=single\n", "[PF add port]\nhttp://h/add?p=${sport 4}\n");
    // Six of the seven jobs have no section in the script, yet the run returns 0: a job without a
    // script does not stop the list or make it fail. The jobs after the add job show the same for
    // the end of the list.
    EXPECT_EQ(Run({{"PF delete port", {{"s_port", "1"}}},
                   {"PF add range", {{"s_port", "2"}}},
                   {"", {{"s_port", "3"}}},
                   {"PF add port", {{"s_port", "80"}}},
                   {"pad", {{"s_port", "5"}}},
                   {"pad", {{"s_port", "6"}}},
                   {"pad", {{"s_port", "7"}}}}),
              0);
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"http://h/add?p=80"}));
    EXPECT_TRUE(HasLog("cannot find section, name=PF delete port", LOG_ERR));
    // Delete jobs without a section are an expected gap; other jobs are reported.
    EXPECT_EQ(CountLogs("get script failed", LOG_ERR), 4) << tovutest::DumpLogs();
}

TEST_F(JobRunner, ASectionOfCommentsIsPreparedAndSendsNothing) {
    WriteRouter("[PF port page]\nsupport port=single\n", "[PF add port]\n# nothing to do here\n\n");
    EXPECT_EQ(Run({{"PF add port", {{"s_port", "80"}}}}), 0);
    EXPECT_TRUE(SentUrls().empty());
    // The section exists, so the job counts as prepared and takes an id, although its script holds
    // no line to send.
    EXPECT_EQ(gRouterVar.nAddPortId, 1);
    EXPECT_FALSE(HasLog("get script failed"));
}

TEST_F(JobRunner, ScriptLinesRunInOrderWithModulesAndSkips) {
    // The first condition, 1 greater than 2, is false and skips the next two lines: a request and
    // the module line for the second variable. The second condition, 3 greater than 2, holds, so
    // its count of 5 has no effect. The module line then stores the digest of "abc" for the
    // request that follows.
    WriteRouter("[global]\n${tovu_custom_md5 0}=tovu_md5_hex(abc)\n${tovu_custom_skipped 0}=tovu_md5_hex(x)\n",
                "[login]\n"
                "#http://h/comment\n"
                "\n"
                "tovu_if_greater_than(1, 2, 2)\n"
                "http://h/skipped\n"
                "${tovu_custom_skipped 0}\n"
                "tovu_if_greater_than(3, 2, 5)\n"
                "${tovu_custom_md5 0}\n"
                "http://h/md5?v=${tovu_custom_md5 0}\n"
                "http://h/no-result?v=${tovu_custom_skipped 0}\n"
                "http://h/last\n");
    EXPECT_EQ(Run({{"login", {}}}), 0);
    auto sent = SentRequests();
    // Stops the test here if the count is wrong, because the next lines index both entries. The
    // count also shows that the request without a result was left out while the line after it was
    // still sent.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].url, "http://h/md5?v=900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sent[1].url, "http://h/last");
    EXPECT_TRUE(sent[0].Has("--dump-header"));
    // The skipped module line left no result for the line that needs it.
    EXPECT_TRUE(HasLog("cannot handle customize op", LOG_ERR));
}

TEST_F(JobRunner, MacroResultsOfAnEarlierListFillALaterScript) {
    // Only the login section runs the module. The logout section merely uses the result, so it can
    // be filled only if the value outlives the first job list.
    WriteRouter("[global]\n${tovu_macro_key 0}=tovu_md5_hex(abc)\n",
                "[login]\n${tovu_macro_key 0}\nhttp://h/login\n[logout]\nhttp://h/logout?k=${tovu_macro_key 0}\n");
    EXPECT_EQ(Run({{"login", {}}}), 0);
    EXPECT_EQ(Run({{"logout", {}}}), 0);
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"http://h/login",
                                                    "http://h/logout?k=900150983cd24fb0d6963f7d28e17f72"}));
}

TEST_F(JobRunner, AModuleLineOfAJobWithoutPageIsPassedOver) {
    WriteRouter("[global]\n${tovu_custom_md5 0}=tovu_md5_hex(abc)\n",
                "[check]\n${tovu_custom_md5 0}\nhttp://h/after\n");
    // The module line is reported and passed over, but the run still returns 0 and goes on to the
    // next line of the section.
    EXPECT_EQ(Run({{"check", {}}}), 0);
    EXPECT_TRUE(HasLog("invalid url section name", LOG_ERR));
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"http://h/after"}));
}

TEST_F(JobRunner, RefusesToRunWithoutGatewayOrRouterDatabase) {
    Chain jobs = BuildChain({{"login", {}}});
    EXPECT_EQ(TOVUPFCGIRunJobList(jobs.get(), nullptr, 1), -1);
    EXPECT_EQ(TOVUPFCGIRunJobList(nullptr, gateway_.get(), 1), -1);
    EXPECT_TRUE(HasLog("run job failed", LOG_ERR));

    // The address is the same as in the other tests, but the gateway names a model that has no
    // entry in the database. This fails later than the two null arguments above, with a message of
    // its own.
    Chain missing(tovutest::MakeGateway("127.0.0.1", {{"brand", "none"}, {"model", "none"}, {"version", "1"}}));
    EXPECT_EQ(TOVUPFCGIRunJobList(jobs.get(), missing.get(), 1), -1);
    EXPECT_TRUE(HasLog("cannot get router db", LOG_ERR));
    EXPECT_TRUE(SentUrls().empty());
}

// Captures what the library prints on standard output.
std::string Printed(const std::function<void()> &body) {
    const char *path = "/var/tmp/stdout.txt";
    // Text still waiting in the buffer belongs to the real output and would otherwise end up in
    // the captured file.
    std::fflush(stdout);
    int saved = dup(1);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Redirects descriptor 1 itself, so output is caught whichever code prints it. The extra
    // descriptor can be closed because 1 now keeps the file open.
    dup2(fd, 1);
    close(fd);
    body();
    // Has to come before the descriptor is switched back, or buffered text of the body would go to
    // the real output and be missing from the result.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return ReadFile(path);
}

TEST_F(JobRunner, DebuggingALocalRouterShowsRequestsAndHoldsBackAllButLoginAndLogout) {
    WriteRouter("[PF port page]\nsupport port=single\n",
                "[login]\nhttp://h/login?p=${pass}\ntovu_if_greater_than(1, 2, 1)\nhttp://h/skipped\n"
                "[PF add port]\nhttp://h/add?p=${sport}\n[logout]\nhttp://h/logout\n");
    gblShowDebug = 1;
    std::string printed = Printed([&] {
        EXPECT_EQ(Run({{"login", {}}}), 0);
        EXPECT_EQ(Run({{"PF add port", {{"s_port", "80"}}}}), 0);
        EXPECT_EQ(Run({{"logout", {}}}), 0);
    });
    EXPECT_EQ(gRouterVar.blLocalRouter, 1);
    // All three requests are shown, with the password masked, and the skipped line is reported as
    // a count. The add request is shown like the others but is missing from the list of sent
    // addresses below.
    EXPECT_EQ(printed, "url=\nhttp://h/login?p=********\nskip 1 url\nurl=\nhttp://h/add?p=80\nurl=\nhttp://h/logout\n");
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"http://h/login?p=Pw-0815", "http://h/logout"}));

    // With this switch on, the add request is no longer held back: it is shown and sent.
    gblRun = 1;
    printed = Printed([&] { EXPECT_EQ(Run({{"PF add port", {{"s_port", "81"}}}}), 0); });
    EXPECT_EQ(printed, "url=\nhttp://h/add?p=81\n");
    EXPECT_EQ(SentUrls().back(), "http://h/add?p=81");
}

TEST_F(JobRunner, DebuggingShowsNothingForARouterOfTheDatabase) {
    std::string dir = tovutest::ModelDir("b", "m", "1");
    tovutest::WriteEnciphered(dir + "/router.des", kAccount);
    tovutest::WriteEnciphered(dir + "/router.tov", "[PF add port]\nhttp://h/add?p=${sport}\n");
    Chain model(tovutest::MakeGateway("127.0.0.1", {{"brand", "b"}, {"model", "m"}, {"version", "1"}}));
    // gblRun stays 0 from SetUp. For a local router that would print the add request and hold it
    // back; for a model of the database it prints nothing and sends the request.
    gblShowDebug = 1;
    Chain jobs = BuildChain({{"PF add port", {{"s_port", "80"}}}});
    std::string printed = Printed([&] { EXPECT_EQ(TOVUPFCGIRunJobList(jobs.get(), model.get(), 1), 0); });
    EXPECT_EQ(printed, "");
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"http://h/add?p=80"}));
}

// Delete jobs planned for a port page cleared entry by entry and a range page cleared at once.
constexpr const char *kDeletePages =
    "[PF port page]\nsupport port=single\nrule id start=1\ndelete type=one\nmax rule=3\n"
    "[PF range page]\nsupport range=single\nrule id start=1\ndelete type=ALL\nmax rule= 5 entries\n";
// Each section has its own address, so the sent requests show which page a delete job was planned
// for.
constexpr const char *kDeleteScript =
    "[PF delete port]\nhttp://h/delport?id=${rule_id}\n[PF delete range]\nhttp://h/delrange?id=${rule_id}\n";

TEST_F(JobRunner, EitherDeleteNamePlansTheJobsOfBothPagesWithTheirProgress) {
    WriteRouter(kDeletePages, kDeleteScript);
    Chain desc = LoadDesc();
    for (const char *name : {"PF delete port", "PF delete range"}) {
        SCOPED_TRACE(name);
        // Each name starts from fresh state, because the requests and the progress file are
        // compared whole and must not carry over from the first name.
        TOVUPFFree();
        TOVUPFInit();
        ASSERT_TRUE(tovutest::InstallCurlShim({false, 0, "ok\n"}));
        TOVUPFInitRouterVar(&gRouterVar);
        // Total for the progress lines: 3 rules on the port page plus 5 on the range page. The
        // number is read from "5 entries" in spite of the space and the word around it.
        gRouterVar.nDelTotal = 8;

        EXPECT_EQ(TOVUPFRunSpecificJob(nullptr, gateway_.get(), desc.get(), name), 0);
        EXPECT_EQ(SentUrls(), (std::vector<std::string>{"http://h/delport?id=1", "http://h/delport?id=2",
                                                        "http://h/delport?id=3", "http://h/delrange?id=1"}));
        // Entry-by-entry deletion moves the count by one per job. The single job that clears the
        // range page accounts for all 5 of its rules, so the count jumps from 3 to 8.
        EXPECT_EQ(ReadFile("/tmp/pfProgress"), "del=1/8\ndel=2/8\ndel=3/8\ndel=8/8\n");
    }
}

TEST_F(JobRunner, AnotherSpellingOfADeleteNameRunsOneJobOfThatName) {
    WriteRouter(kDeletePages, kDeleteScript);
    Chain desc = LoadDesc();
    // The lower-case name still finds its script section, but it does not trigger planning over
    // both pages. One request goes out, and no progress is written.
    EXPECT_EQ(TOVUPFRunSpecificJob(nullptr, gateway_.get(), desc.get(), "pf delete port"), 0);
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"http://h/delport?id=1"}));
    EXPECT_EQ(ReadFile("/tmp/pfProgress"), "");
}

TEST_F(JobRunner, SpecificJobsCopyTheTemplateAndNameTheRouter) {
    WriteRouter("", "[login]\nhttp://h/login?ip=${src_ip}&router=${router_ip}\n");
    Chain desc = LoadDesc();
    std::snprintf(gRouterVar.szSrcIp, sizeof gRouterVar.szSrcIp, "192.168.1.5");
    Chain tmpl = BuildChain({{"rule", {{"s_ip", "10.1.1.1"}}}});
    // The template's s_ip takes precedence for ${src_ip}. The second call passes no template, and
    // the address set in gRouterVar is used instead.
    EXPECT_EQ(TOVUPFRunSpecificJob(tmpl.get(), gateway_.get(), desc.get(), "login"), 0);
    EXPECT_EQ(TOVUPFRunSpecificJob(nullptr, gateway_.get(), desc.get(), "login"), 0);
    EXPECT_EQ(SentUrls(), (std::vector<std::string>{"http://h/login?ip=10.1.1.1&router=127.0.0.1",
                                                    "http://h/login?ip=192.168.1.5&router=127.0.0.1"}));
}

TEST_F(JobRunner, SpecificJobFailuresSendNothing) {
    WriteRouter("[PF port page]\ndelete type=one\n", kDeleteScript);
    Chain desc = LoadDesc();
    EXPECT_EQ(TOVUPFRunSpecificJob(nullptr, gateway_.get(), nullptr, "login"), -1);
    EXPECT_TRUE(HasLog("Bad parameter", LOG_ERR));

    // "one" without "max rule", and no range page: nothing to plan.
    EXPECT_EQ(TOVUPFRunSpecificJob(nullptr, gateway_.get(), desc.get(), "PF delete port"), -1);
    EXPECT_TRUE(HasLog("no define max rule number", LOG_ERR));
    EXPECT_TRUE(HasLog("New task failed", LOG_ERR));

    Chain missing(tovutest::MakeGateway("127.0.0.1", {{"brand", "none"}, {"model", "none"}, {"version", "1"}}));
    // Here the job itself can be made, but running it fails for lack of a database entry, and the
    // function passes that on as -1 with its own message.
    EXPECT_EQ(TOVUPFRunSpecificJob(nullptr, missing.get(), desc.get(), "login"), -1);
    EXPECT_TRUE(HasLog("login router or delete old rule failed", LOG_ERR));
    EXPECT_TRUE(SentUrls().empty());
}

}  // namespace
