// Request runner: curl argument lists, the private hand-over of the arguments to curl, the
// runs and their work files, against a recording curl and against the real one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "support/curl_shim.h"
#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/http_server.h"
#include "support/jobplan_nodes.h"
#include "support/syslog_capture.h"

namespace {

using tovutest::BuildChain;
using tovutest::Chain;
using tovutest::Keys;
using tovutest::Section;

// The process id is part of the name, so two test processes keep apart, while the tests run in one
// process share a single file. A test that needs it absent, or with known content, has to see to
// that itself.
std::string HeaderPath() { return "/tmp/pfHeader." + std::to_string(getpid()); }

// Ties a container to a scope: a test that returns early at a failed ASSERT still frees it.
// unique_ptr does not call this for a null pointer, so an empty Container is fine.
struct ContainerFree {
    void operator()(ParamContainer *c) const { TOVUPFFreeParamContainer(c); }
};
using Container = std::unique_ptr<ParamContainer, ContainerFree>;

// Copies the texts out in list order, so the result stays valid after the container is freed. A
// null container gives an empty vector, which lets a failed Build show up as a mismatch instead of
// a crash.
std::vector<std::string> Items(const ParamContainer *c) {
    std::vector<std::string> items;
    for (int i = 0; c != nullptr && i < c->pParams->nItem; ++i) { items.emplace_back(TLIBCSzListGet(c->pParams, i)); }
    return items;
}

// Fills a container directly, without the line builder, for tests that choose the program
// themselves. The first text is the program to run. An empty text fails the expectation, because a
// push refuses it.
Container Make(const std::vector<std::string> &args) {
    Container c(TOVUPFCreateParamContainer());
    for (const auto &a : args) { EXPECT_EQ(TOVUPFPushParam(c.get(), a.c_str()), 0) << a; }
    return c;
}

// The returned chain owns its nodes, and the tests hand out bare pointers from get(), so it has to
// be kept in a variable for as long as the request is built and run.
Chain Gateway(const Keys &keys) { return BuildChain({{"127.0.0.1", keys}}); }
// The key use_custom_account is what brings the other two into play. An empty password is still an
// account: user "admin" with pass "" becomes "-u admin:" in the list.
Keys Account(const std::string &user, const std::string &pass) {
    return {{"use_custom_account", "on"}, {"user", user}, {"pass", pass}};
}

// Takes over the container that the call hands out. The pointer starts as null, so after a refusal
// the caller gets an empty Container and the test goes on, with the captured log in the failure
// text.
Container Build(const std::string &line, const HashNode *gateway, const HashNode *desc, const char *job) {
    ParamContainer *c = nullptr;
    EXPECT_EQ(TOVUPFCGIUrlToCurlCmd(line.c_str(), &c, gateway, desc, job), 0) << tovutest::DumpLogs();
    return Container(c);
}

// Builds and runs one request the way most tests below need it. A line that could not be built
// gives -1, the same value as a refused run. The container is freed on return, so only the work
// files and the recorded calls are left to look at.
int RunLine(const std::string &line, const HashNode *gateway, const HashNode *desc, const char *job,
            const char *out = "/tmp/pfOutput") {
    Container c = Build(line, gateway, desc, job);
    return c ? TOVUPFCurlRunParamContainer(c.get(), out) : -1;
}

// ------------------------------------------------------------------ argument lists

struct VectorCase {
    const char *name;
    const char *job;
    std::string line;
    // Sections of the model description in chain order. Which page section counts depends on the
    // job: a port job reads "PF port page", a range job "PF range page".
    std::vector<Section> desc;
    Keys gateway;
    std::vector<std::string> want;  // "<header>" stands for this process's header file
};

void PrintTo(const VectorCase &c, std::ostream *os) { *os << c.name; }

class CurlVector : public testing::TestWithParam<VectorCase> {};

// Compares the whole list, so a missing, an additional or a misplaced argument fails alike. If
// Build is refused, the list is empty and the comparison fails too.
TEST_P(CurlVector, ArgumentsInOrder) {
    const VectorCase &c = GetParam();
    Chain desc = BuildChain(c.desc);
    Chain gateway = Gateway(c.gateway);
    Container built = Build(c.line, gateway.get(), desc.get(), c.job);
    std::vector<std::string> want = c.want;
    // The table holds a placeholder because the header path depends on the process id. It is
    // filled in here, by the process that runs the case.
    for (auto &w : want) {
        if (w == "<header>") { w = HeaderPath(); }
    }
    EXPECT_EQ(Items(built.get()), want);
}

const std::string kHdr = "X-Requested-With: XMLHttpRequest";

// The lists share one order: header file, --digest, -u, -H, -d, address. A login writes the header
// file with --dump-header, other jobs read it with -b. A post is split at the last question mark:
// "/a?b?c=1" gives the data "c=1" and the address "/a?b". With nothing after the mark there is no
// -d, so "/apply.cgi?" is sent as plain "/apply.cgi". Job names and yes/on values count in either
// case, as LOGIN, YES and On show.
INSTANTIATE_TEST_SUITE_P(
    Requests, CurlVector,
    testing::Values(
        VectorCase{"LoginPlain", "login", "http://r/login.cgi?u=1", {{"global", {}}}, {},
                   {"/usr/bin/curl", "--dump-header", "<header>", "http://r/login.cgi?u=1"}},
        VectorCase{"AddPortPostHeaderUserOnly", "PF add port", "http://r/apply.cgi?a=1&b=2",
                   {{"global", {}}, {"PF port page", {{"submit post", "yes"}, {"http header", kHdr}}}},
                   Account("admin", ""),
                   {"/usr/bin/curl", "-b", "<header>", "-u", "admin:", "-H", kHdr, "-d", "a=1&b=2",
                    "http://r/apply.cgi"}},
        VectorCase{"LogoutNeverGetsHeader", "logout", "http://r/logout.cgi",
                   {{"global", {}}, {"PF port page", {{"http header", kHdr}}}, {"PF range page", {{"http header", kHdr}}}},
                   {}, {"/usr/bin/curl", "-b", "<header>", "http://r/logout.cgi"}},
        VectorCase{"PasswordWithoutUser", "PF delete port", "http://r/del.cgi?id=1", {{"global", {}}},
                   {{"use_custom_account", "on"}, {"pass", "s3cret"}},
                   {"/usr/bin/curl", "-b", "<header>", "-u", ":s3cret", "http://r/del.cgi?id=1"}},
        VectorCase{"PostWithoutQuestionMark", "PF add port", "/apply.cgi",
                   {{"global", {}}, {"PF port page", {{"submit post", "YES"}}}}, {},
                   {"/usr/bin/curl", "-b", "<header>", "/apply.cgi"}},
        VectorCase{"PostWithNothingAfterQuestionMark", "PF add port", "/apply.cgi?",
                   {{"global", {}}, {"PF port page", {{"submit post", "yes"}}}}, {},
                   {"/usr/bin/curl", "-b", "<header>", "/apply.cgi"}},
        VectorCase{"PostSplitsAtLastQuestionMark", "PF add port", "/a?b?c=1",
                   {{"global", {}}, {"PF port page", {{"submit post", "yes"}}}}, {},
                   {"/usr/bin/curl", "-b", "<header>", "-d", "c=1", "/a?b"}},
        VectorCase{"DigestLoginWithDefaultAccount", "LOGIN", "http://r/login.cgi?user=admin",
                   {{"global", {{"digest", "Yes"}, {"post login", "yes"}, {"default user", "admin"},
                                {"default pass", "pw"}}}},
                   {{"use_custom_account", "On"}, {"user", "ignored"}},
                   {"/usr/bin/curl", "--dump-header", "<header>", "--digest", "-u", "admin:pw", "-d",
                    "user=admin", "http://r/login.cgi"}},
        // What a model opts into: without the keys a line is what it always was.
        VectorCase{"MethodWordIsPartOfALineUnlessTheModelSaysSo", "PF delete port", "GET http://r/del.cgi?id=1",
                   {{"global", {}}, {"PF port page", {{"submit post", "yes"}}}}, {},
                   {"/usr/bin/curl", "-b", "<header>", "-d", "id=1", "GET http://r/del.cgi"}},
        VectorCase{"GetNamedOnTheLineWinsOverThePage", "PF delete port", "GET http://r/del.cgi?id=1",
                   {{"global", {{"method per request", "yes"}}}, {"PF port page", {{"submit post", "yes"}}}}, {},
                   {"/usr/bin/curl", "-b", "<header>", "http://r/del.cgi?id=1"}},
        VectorCase{"PostNamedOnALoginLine", "login", "post http://r/login.cgi?u=1&p=2",
                   {{"global", {{"method per request", "yes"}}}}, {},
                   {"/usr/bin/curl", "--dump-header", "<header>", "-d", "u=1&p=2", "http://r/login.cgi"}},
        VectorCase{"LineWithoutAMethodKeepsThePagesChoice", "PF add port", "http://r/add.cgi?a=1",
                   {{"global", {{"method per request", "yes"}}}, {"PF port page", {{"submit post", "yes"}}}}, {},
                   {"/usr/bin/curl", "-b", "<header>", "-d", "a=1", "http://r/add.cgi"}},
        VectorCase{"LoginCookiesBeforeAnyCookieChangeNothing", "login", "http://r/login.html",
                   {{"global", {{"login sends cookies", "yes"}}}}, {},
                   {"/usr/bin/curl", "--dump-header", "<header>", "http://r/login.html"}},
        VectorCase{"RangePageHeader", "PF add range", "http://r/range.cgi?from=1",
                   {{"global", {}}, {"PF port page", {{"http header", "X-Port: 1"}}},
                    {"PF range page", {{"http header", "X-Range: 1"}}}},
                   Account("admin", "pw"),
                   {"/usr/bin/curl", "-b", "<header>", "-u", "admin:pw", "-H", "X-Range: 1",
                    "http://r/range.cgi?from=1"}}),
    [](const testing::TestParamInfo<VectorCase> &p) { return std::string(p.param.name); });

// A refusal has to return -1, say why in the log and leave the caller's pointer as it was;
// otherwise a caller could free or run something it never got.
TEST(CurlBuild, RefusedRequestsLeaveNoContainer) {
    Chain gateway = Gateway({});
    Chain post = BuildChain({{"global", {}}, {"PF port page", {{"submit post", "yes"}, {"http header", ""}}}});
    struct Case {
        const char *line;
        const HashNode *desc;
        const char *job;
        const char *message;
    } cases[] = {
        {nullptr, post.get(), "login", "Bad parameter"},
        {"", post.get(), "login", "Bad parameter"},
        {"/x", nullptr, "login", "Bad parameter"},
        {"/x", post.get(), nullptr, "Bad parameter"},
    };
    for (const Case &c : cases) {
        // The four cases expect the same message, so without clearing, the first one's log would
        // satisfy the later ones.
        tovutest::ClearLogs();
        // An address that no container can have. It is only compared, never followed, and shows
        // that a refused call does not even write null to the caller's pointer.
        ParamContainer *sentinel = reinterpret_cast<ParamContainer *>(0x1);
        ParamContainer *out = sentinel;
        EXPECT_EQ(TOVUPFCGIUrlToCurlCmd(c.line, &out, gateway.get(), c.desc, c.job), -1);
        EXPECT_EQ(out, sentinel);
        EXPECT_TRUE(tovutest::HasLog(c.message, LOG_ERR)) << tovutest::DumpLogs();
    }

    // A POST line whose only "?" is its first character has no address.
    Chain postNoHeader = BuildChain({{"global", {}}, {"PF port page", {{"submit post", "yes"}}}});
    // Starts as null this time and serves both calls below, so the null checks after them show
    // that no half-built container was handed over.
    ParamContainer *out = nullptr;
    EXPECT_EQ(TOVUPFCGIUrlToCurlCmd("?a=1", &out, gateway.get(), postNoHeader.get(), "PF add port"), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(tovutest::HasLog("split url error", LOG_ERR)) << tovutest::DumpLogs();

    // An empty "http header" cannot be pushed.
    tovutest::ClearLogs();
    // This line splits well, into "/apply.cgi" and "a=1". What stops it is the key that is present
    // with an empty value: a missing key would simply mean no -H, as in the case above. Two
    // messages follow, one from the push and one from the builder that gave up.
    EXPECT_EQ(TOVUPFCGIUrlToCurlCmd("/apply.cgi?a=1", &out, gateway.get(), post.get(), "PF add port"), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(tovutest::HasLog("FAILED, try to push an empty szParam", LOG_ERR)) << tovutest::DumpLogs();
    EXPECT_TRUE(tovutest::HasLog("TOVUPFPushParam() failed", LOG_ERR)) << tovutest::DumpLogs();
}

// ------------------------------------------------------------------ containers and runs

TEST(ParamContainer, PushRefusesMissingAndEmptyText) {
    Container c(TOVUPFCreateParamContainer());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->pParams->nItem, 0);
    EXPECT_EQ(TOVUPFPushParam(nullptr, "x"), -1);
    EXPECT_EQ(TOVUPFPushParam(c.get(), nullptr), -1);
    // Exactly two: the missing container and the missing text share this message, while the empty
    // text below has one of its own.
    EXPECT_EQ(tovutest::CountLogs("FAILED, pContainer or szParam is NULL", LOG_ERR), 2);
    EXPECT_EQ(TOVUPFPushParam(c.get(), ""), -1);
    EXPECT_TRUE(tovutest::HasLog("FAILED, try to push an empty szParam", LOG_ERR));
    // The container has to keep a copy. The buffer is changed after the push, and the list must
    // still read "reused", not "Xeused".
    char buffer[] = "reused";
    EXPECT_EQ(TOVUPFPushParam(c.get(), buffer), 0);
    buffer[0] = 'X';
    EXPECT_EQ(Items(c.get()), std::vector<std::string>{"reused"});
    // Freeing nothing is allowed; a crash here would end the test program.
    TOVUPFFreeParamContainer(nullptr);
}

TEST(CurlRun, OtherProgramsRunWithTheirPlainArguments) {
    // 12308 bytes: three blocks of 4096, then 17 more and the word "end". A copy that drops the
    // last partial block or stops after the first one cannot match.
    tovutest::WriteFile("/var/tmp/input", std::string(3 * 4096 + 17, 'x') + "end");
    Container cat = Make({"/bin/cat", "/var/tmp/input"});
    ASSERT_EQ(TOVUPFCurlRunParamContainer(cat.get(), "/tmp/pfOutput"), 0);
    EXPECT_EQ(tovutest::ReadFile("/tmp/pfOutput"), tovutest::ReadFile("/var/tmp/input"));

    Container echo = Make({"/bin/echo", "a", "b c"});
    // Here the caller reads the program's output itself. The stream belongs to the caller and has
    // to be closed with TLIBCPclose, which also gives back the program's exit status, 0 for echo.
    FILE *stream = TOVUPFPopenParamContainer(echo.get());
    ASSERT_NE(stream, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, "a b c\n");
    EXPECT_EQ(TLIBCPclose(stream), 0);
}

TEST(CurlRun, RefusesEmptyAndOversizedContainers) {
    // With no container, or one without a program, the run refuses without a log line. The check
    // for an empty log has to stand before the calls below, which do log.
    EXPECT_EQ(TOVUPFCurlRunParamContainer(nullptr, "/tmp/pfOutput"), -1);
    Container empty(TOVUPFCreateParamContainer());
    EXPECT_EQ(TOVUPFCurlRunParamContainer(empty.get(), "/tmp/pfOutput"), -1);
    EXPECT_TRUE(tovutest::CapturedLogs().empty()) << tovutest::DumpLogs();

    std::vector<std::string> args{"/bin/echo"};
    // The program plus a1 to a30 makes 31 texts, the largest number a run accepts.
    for (int i = 1; i < 31; ++i) { args.push_back(std::string("a").append(std::to_string(i))); }
    Container full = Make(args);
    EXPECT_EQ(TOVUPFCurlRunParamContainer(full.get(), "/tmp/pfOutput"), 0);  // 31 is the most

    // The limit belongs to the run and not to the push: the container takes a 32nd text, and only
    // running it is refused.
    TOVUPFPushParam(full.get(), "a31");
    tovutest::ClearLogs();
    EXPECT_EQ(TOVUPFCurlRunParamContainer(full.get(), "/tmp/pfOutput"), -1);
    // Both messages come from the one refused run: the first names the size, the second tells that
    // no stream was opened for it.
    EXPECT_TRUE(tovutest::HasLog("FAILED, pContainer params out of max excution size", LOG_ERR));
    EXPECT_TRUE(tovutest::HasLog("FAILED, pOpen is NULL", LOG_ERR));
    // Unlike the run above, opening a stream for a null container does leave a message.
    EXPECT_EQ(TOVUPFPopenParamContainer(nullptr), nullptr);
    EXPECT_TRUE(tovutest::HasLog("FAILED, pContainer is NULL", LOG_ERR));
}

// The argument --dump-header is what marks a login answer, whatever the program; echo is enough to
// show it. With debug on the run succeeds but the output file keeps "before". With debug off the
// same container writes its output there.
TEST(CurlRun, DebugLeavesTheLoginAnswerOut) {
    Container c = Make({"/bin/echo", "--dump-header", "x"});
    tovutest::WriteFile("/tmp/pfOutput", "before");
    // A global that outlives this test. It has to go back to 0, both for the second half here and
    // for later tests in the same process.
    gblShowDebug = 1;
    EXPECT_EQ(TOVUPFCurlRunParamContainer(c.get(), "/tmp/pfOutput"), 0);
    EXPECT_EQ(tovutest::ReadFile("/tmp/pfOutput"), "before");
    gblShowDebug = 0;
    EXPECT_EQ(TOVUPFCurlRunParamContainer(c.get(), "/tmp/pfOutput"), 0);
    EXPECT_EQ(tovutest::ReadFile("/tmp/pfOutput"), "--dump-header x\n");
}

TEST(CurlRun, WaitsTheRequestDelayFirst) {
    Container c = Make({"/bin/true"});
    // The delay counts in seconds and is waited out inside the run, before the program starts. A
    // null output path is accepted and the program still runs.
    gRouterVar.nDelay = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TOVUPFCurlRunParamContainer(c.get(), nullptr), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // Global as well: left at 1, it would slow down every later run in this process.
    gRouterVar.nDelay = 0;
}

// ------------------------------------------------------------------ hand-over to curl

// What every request gets after its own arguments, with the defaults file silent.
const std::string kLimits =
    "connect-timeout = 10\nmax-time = 60\nmax-filesize = 8388608\ngloboff\nsilent\nshow-error\n"
    "write-out = \"%{stderr}\\ntovu-http-status=%{http_code}\\n\"\n";

// A command line can be read by other users of the machine through the process list, standard
// input cannot. The password is therefore put in two places, the account and the address, and must
// show up in the config text only.
TEST(CurlHandOver, ArgumentsTravelOnStandardInputOnly) {
    tovutest::CurlShim shim;
    ASSERT_TRUE(shim.ok());
    const std::string pw = "Hunter2-secret";
    Chain gateway = Gateway(Account("admin", pw));
    Chain desc = BuildChain({{"global", {{"digest", "yes"}}},
                             {"PF port page", {{"submit post", "yes"}, {"http header", "X-A: \"q\" \\ b"}}}});
    ASSERT_EQ(RunLine("http://127.0.0.1/apply.cgi?pass=" + pw + "&x=1", gateway.get(), desc.get(), "PF add port"), 0);

    auto calls = tovutest::CurlCalls();
    ASSERT_EQ(calls.size(), 1u);
    // "-K -" tells curl to read its options from standard input, so nothing of the request is left
    // in the arguments.
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-K", "-"}));
    for (const auto &arg : calls[0].cmdline) { EXPECT_EQ(arg.find(pw), std::string::npos) << arg; }
    EXPECT_EQ(calls[0].input, "-b \"" + HeaderPath() + "\"\n"
                              "--digest\n"
                              "-u \"admin:" + pw + "\"\n"
                              "-H \"X-A: \\\"q\\\" \\\\ b\"\n"
                              "-d \"pass=" + pw + "&x=1\"\n"
                              "url = \"http://127.0.0.1/apply.cgi\"\n" + kLimits);
}

// Outside an apply every request takes its limits from the defaults file as it stands, however
// many requests came before with the file unchanged.
TEST(CurlHandOver, LimitsFollowTheDefaultsFileFromOneRequestToTheNext) {
    tovutest::CurlShim shim;
    ASSERT_TRUE(shim.ok());
    Chain gateway = Gateway({});
    Chain desc = BuildChain({{"global", {}}});
    // Two requests with the file unchanged come first, so that anything kept from the first is in
    // use by the time the value changes.
    for (int i = 0; i < 2; ++i) { ASSERT_EQ(RunLine("http://127.0.0.1/a", gateway.get(), desc.get(), "logout"), 0); }
    tovutest::SetDefaultsValue("pf_request_timeout", "7");
    ASSERT_EQ(RunLine("http://127.0.0.1/a", gateway.get(), desc.get(), "logout"), 0);

    auto calls = tovutest::CurlCalls();
    ASSERT_EQ(calls.size(), 3u);
    // The second request still has the built-in 60 seconds, and the third has 7 without any
    // restart or reload call in between.
    EXPECT_NE(calls[1].input.find("max-time = 60\n"), std::string::npos) << calls[1].input;
    EXPECT_NE(calls[2].input.find("max-time = 7\n"), std::string::npos) << calls[2].input;
}

TEST(CurlHandOver, CallersStandardInputSurvives) {
    tovutest::CurlShim shim;
    ASSERT_TRUE(shim.ok());
    Chain gateway = Gateway({});
    Chain desc = BuildChain({{"global", {}}});

    tovutest::WriteFile("/var/tmp/stdin", "mine");
    // Keeps the real standard input under another number, to be put back after descriptor 0 has
    // been replaced and then closed.
    int saved = dup(0);
    int mine = open("/var/tmp/stdin", O_RDONLY);
    ASSERT_GE(mine, 0);
    dup2(mine, 0);
    close(mine);
    EXPECT_EQ(RunLine("http://127.0.0.1/a", gateway.get(), desc.get(), "logout"), 0);
    char text[8] = {};
    // All 4 bytes are still there to read. A child that inherited this descriptor and read from it
    // would have moved the offset both share. The buffer is zeroed and one byte longer than the
    // read, so the text is terminated.
    EXPECT_EQ(read(0, text, sizeof text - 1), 4);
    EXPECT_STREQ(text, "mine");

    close(0);  // a daemon may run with standard input closed
    // With 0 free, the next file the process opens gets that number, the hand-over's own files
    // included. The config must reach curl all the same.
    EXPECT_EQ(RunLine("http://127.0.0.1/b", gateway.get(), desc.get(), "logout"), 0);
    // Closed before, closed after: the run leaves nothing behind on descriptor 0.
    EXPECT_EQ(fcntl(0, F_GETFD), -1);
    dup2(saved, 0);
    close(saved);

    auto calls = tovutest::CurlCalls();
    ASSERT_EQ(calls.size(), 2u);
    // The whole input is compared, so text of the caller's file mixed into the config would show.
    EXPECT_EQ(calls[0].input, "-b \"" + HeaderPath() + "\"\nurl = \"http://127.0.0.1/a\"\n" + kLimits);
    EXPECT_EQ(calls[1].input, "-b \"" + HeaderPath() + "\"\nurl = \"http://127.0.0.1/b\"\n" + kLimits);
}

// A caller reading curl's answer itself gets the same hand-over, and closing the stream reaps curl.
TEST(CurlHandOver, APipeOfItsOwnGetsTheConfigAndReapsCurl) {
    // The recording curl prints "answer" and exits with 0.
    tovutest::CurlShim shim({false, 0, "answer"});
    ASSERT_TRUE(shim.ok());
    // Built by hand with curl as the program, which is enough to get the config treatment;
    // /bin/cat and /bin/echo above keep their plain arguments. The address is the last argument
    // and becomes the "url =" line.
    Container c = Make({"/usr/bin/curl", "-b", HeaderPath(), "http://127.0.0.1/x"});
    FILE *stream = TOVUPFPopenParamContainer(c.get());
    ASSERT_NE(stream, nullptr);
    char text[16] = {};
    EXPECT_EQ(std::fread(text, 1, sizeof text - 1, stream), 6u);
    EXPECT_STREQ(text, "answer");
    TLIBCPclose(stream);
    // With no children at all waitpid gives -1. A curl that ended but was not reaped would give
    // its process id, one still running would give 0.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left behind
    auto calls = tovutest::CurlCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].input, "-b \"" + HeaderPath() + "\"\nurl = \"http://127.0.0.1/x\"\n" + kLimits);
}

TEST(CurlHandOver, FailedRequestIsLoggedWithPasswordMasked) {
    // This curl prints "partial" and then fails with status 7.
    tovutest::CurlShim shim({false, 7, "partial"});
    ASSERT_TRUE(shim.ok());
    const std::string pw = "Hunter2-secret";
    Chain gateway = Gateway(Account("admin", pw));
    Chain desc = BuildChain({{"global", {{"post login", "yes"}}}});
    // A failing curl does not make the run fail: the result is 0, what arrived is kept in the
    // output file, and the failure is told in the log only. A caller cannot learn from the result
    // that the router did not answer.
    EXPECT_EQ(RunLine("http://127.0.0.1/login.cgi?user=admin&pass=" + pw, gateway.get(), desc.get(), "login"), 0);
    EXPECT_EQ(tovutest::ReadFile("/tmp/pfOutput"), "partial");
    // The request was split for posting, yet the log shows it as one line, with only the
    // password's value replaced by asterisks.
    EXPECT_TRUE(tovutest::HasLog("request=[http://127.0.0.1/login.cgi?user=admin&pass=********]", LOG_ERR))
        << tovutest::DumpLogs();
    EXPECT_EQ(tovutest::DumpLogs().find(pw), std::string::npos) << tovutest::DumpLogs();
}

// ------------------------------------------------------------------ the real curl

class RealCurl : public testing::Test {
protected:
    // A quote, a backslash and a space: the characters that would end or change a quoted value in
    // curl's config if they were not escaped. The login succeeds only when all of them arrive
    // unchanged.
    const std::string pw = "p\"w\\x y";
    tovutest::HttpServer server;
    // A fatal failure here keeps the test body from running, so no test talks to a server that did
    // not start.
    void SetUp() override { ASSERT_TRUE(server.Start({"admin", pw})); }
};

TEST_F(RealCurl, UnderstandsTheHandedOverArguments) {
    Chain gateway = Gateway(Account("admin", pw));
    const std::string header = "X-Token: a \"quoted\" \\value";
    Chain desc = BuildChain({{"global", {{"post login", "yes"}}},
                             {"PF port page", {{"submit post", "yes"}, {"http header", header}}}});

    // Basic authentication, POST data, the cookie dumped ...
    ASSERT_EQ(RunLine(server.Url("/basic/login?user=admin"), gateway.get(), desc.get(), "login"), 0);
    EXPECT_EQ(tovutest::ReadFile("/tmp/pfOutput"), "welcome\n");
    // The login's answer headers were dumped into the header file; the next request reads its
    // cookie from there.
    EXPECT_NE(tovutest::ReadFile(HeaderPath()).find("Set-Cookie: sid="), std::string::npos);

    // ... and sent back, with the extra header.
    ASSERT_EQ(RunLine(server.Url("/basic/private/add?port=80&proto=tcp"), gateway.get(), desc.get(), "PF add port"), 0);
    EXPECT_EQ(tovutest::ReadFile("/tmp/pfOutput"), "private /private/add\n");

    // Digest authentication.
    Chain digest = BuildChain({{"global", {{"digest", "yes"}}}});
    // For digest, curl first asks without credentials, is refused with a challenge and asks again
    // with the answer. One run thus makes two requests, and the output file holds the second
    // answer only.
    ASSERT_EQ(RunLine(server.Url("/digest/status"), gateway.get(), digest.get(), "logout"), 0);
    EXPECT_EQ(tovutest::ReadFile("/tmp/pfOutput"), "ok GET /digest/status\n");

    auto requests = server.Requests();
    // Two basic requests and at least two for digest. The last one is taken with back(), since the
    // challenge round comes before it.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "user=admin");
    EXPECT_EQ(requests[0].status, 200);
    // The query has moved from the address to the body, so the target ends at "add".
    EXPECT_EQ(requests[1].target, "/basic/private/add");
    EXPECT_EQ(requests[1].body, "port=80&proto=tcp");
    // The header arrives with its quotes and backslash as first written: what the hand-over
    // escaped, curl has undone.
    EXPECT_EQ(requests[1].Header("x-token"), "a \"quoted\" \\value");
    EXPECT_NE(requests[1].Header("cookie").find("sid="), std::string::npos);
    EXPECT_EQ(requests.back().status, 200);
    EXPECT_EQ(requests.back().Header("authorization").rfind("Digest ", 0), 0u);
}

// A login page's cookie that the login must bring back: only a model that says so sends it, and
// the header file then keeps it beside the cookies of the login's own answer.
TEST_F(RealCurl, LoginSendsTheCookiesSoFarOnlyWhenTheModelSaysSo) {
    Chain gateway = Gateway({});
    for (bool optIn : {false, true}) {
        SCOPED_TRACE(optIn ? "login sends cookies" : "as always");
        Chain desc = BuildChain({{"global", optIn ? Keys{{"login sends cookies", "yes"}} : Keys{}}});
        // The second round must not start with the cookie that the first one left in the file.
        unlink(HeaderPath().c_str());
        ASSERT_EQ(RunLine(server.Url("/login"), gateway.get(), desc.get(), "login"), 0);
        // Also a login, so it writes the header file anew. Without the key this loses the cookie
        // of the first answer, with it the cookie is sent and kept.
        ASSERT_EQ(RunLine(server.Url("/check?step=2"), gateway.get(), desc.get(), "login"), 0);
        std::string sent = server.Requests().back().Header("cookie");
        // Compares two truths: a cookie has to be there with the key and has to be missing without
        // it.
        EXPECT_EQ(sent.rfind("sid=", 0) == 0, optIn) << sent;
        // The second answer set no cookie: the later requests still have the first's.
        ASSERT_EQ(RunLine(server.Url("/private/add"), gateway.get(), desc.get(), "PF add port"), 0);
        // The private page answers 200 to a known cookie and 403 without one, which shows what the
        // header file still held after the second login.
        EXPECT_EQ(server.Requests().back().status, optIn ? 200 : 403) << tovutest::ReadFile(HeaderPath());
    }
}

// A router's cookie that could end the header or curl's config line is not sent back; the
// others are, the last of a name winning.
TEST_F(RealCurl, LoginSendsNoCookieThatCouldBreakItsLine) {
    Chain gateway = Gateway({});
    Chain desc = BuildChain({{"global", {{"login sends cookies", "yes"}}}});
    // Read in order: sid=old is replaced by the later sid=new, q holds a quote, bs holds a
    // backslash, one has no name, and lang is plain. Attributes such as Path and HttpOnly are not
    // part of what goes back. That leaves "sid=new; lang=en".
    tovutest::WriteFile(HeaderPath(), "HTTP/1.1 200 OK\r\nSet-Cookie: sid=old\r\nSet-Cookie: q=a\"b; Path=/\r\n"
                                      "Set-Cookie: bs=a\\b\r\nSet-Cookie: =nameless\r\nSet-Cookie: sid=new; HttpOnly\r\n"
                                      "Set-Cookie: lang=en\r\n\r\n");
    // Gives the hand-written file the mode 0600, the one the runner's own work files have.
    chmod(HeaderPath().c_str(), 0600);
    ASSERT_EQ(RunLine(server.Url("/check?step=2"), gateway.get(), desc.get(), "login"), 0);
    EXPECT_EQ(server.Requests().back().Header("cookie"), "sid=new; lang=en");
}

TEST_F(RealCurl, CopiesLongAnswersWhole) {
    Chain gateway = Gateway({});
    Chain desc = BuildChain({{"global", {}}});
    // 10001 bytes is one more than 625 times the 16-byte pattern, so the answer ends in the middle
    // of a pattern and a cut or padded copy differs.
    ASSERT_EQ(RunLine(server.Url("/big/10001"), gateway.get(), desc.get(), "logout"), 0);
    std::string want;
    // Grows in steps of 16 to 10016 and is then cut back to the wanted 10001.
    while (want.size() < 10001) { want += "0123456789abcdef"; }
    want.resize(10001);
    EXPECT_EQ(tovutest::ReadFile("/tmp/pfOutput"), want);
}

// A link planted at a work-file name must not lead the write anywhere else.
struct PlantCase {
    const char *name;
    const char *path;  // null: this process's header file
    const char *job;
    // True goes through the page fetch, which has a work file of its own; false builds and runs
    // the line directly.
    bool viaPageFetch;
    // 0 when the link is replaced by a new file and the request goes out, -1 when the request is
    // refused.
    int want;
};

void PrintTo(const PlantCase &c, std::ostream *os) { *os << c.name; }

class PlantedLink : public testing::TestWithParam<PlantCase> {};

TEST_P(PlantedLink, VictimStaysUnchanged) {
    const PlantCase &c = GetParam();
    const std::string path = c.path != nullptr ? c.path : HeaderPath();
    tovutest::HttpServer server;
    ASSERT_TRUE(server.Start());
    tovutest::WriteFile("/var/tmp/victim", "precious");
    // symlink fails if the name is already taken, so this also makes sure that no file from an
    // earlier test stands in the way.
    ASSERT_EQ(symlink("/var/tmp/victim", path.c_str()), 0);
    Chain gateway = Gateway({});
    Chain desc = BuildChain({{"global", {}}});

    const std::string line = server.Url("/login");
    int result = c.viaPageFetch ? TOVUPFModuleWebPageGet(line.c_str(), gateway.get(), desc.get(), c.job)
                                : RunLine(line, gateway.get(), desc.get(), c.job);
    EXPECT_EQ(result, c.want) << tovutest::DumpLogs();
    EXPECT_EQ(tovutest::ReadFile("/var/tmp/victim"), "precious");
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link left in place and report the
    // victim, a regular file, as if the link had been replaced.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    if (c.want == 0) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The new file is readable and writable by its owner alone, since answers and cookies end
        // up in it.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
        // Refused before anything was sent: the server has not seen a single request.
        EXPECT_TRUE(server.Requests().empty());
    }
}

// Files about to be written can be replaced, so these cases succeed. The last one differs: a
// request other than a login reads the header file, there is no cookie to put in place of a link,
// and so it is refused.
INSTANTIATE_TEST_SUITE_P(
    WorkFiles, PlantedLink,
    testing::Values(PlantCase{"Output", "/tmp/pfOutput", "logout", false, 0},
                    PlantCase{"PageFile", "/tmp/pfWebPageGet", "logout", true, 0},
                    PlantCase{"HeaderBeforeLogin", nullptr, "login", false, 0},
                    PlantCase{"HeaderBeforeOtherRequests", nullptr, "logout", false, -1}),
    [](const testing::TestParamInfo<PlantCase> &p) { return std::string(p.param.name); });

TEST(CurlWorkFiles, HeaderFileOfAnotherOwnerIsRefused) {
    tovutest::HttpServer server;
    ASSERT_TRUE(server.Start());
    tovutest::WriteFile(HeaderPath(), "Set-Cookie: sid=forged\n", 0644);
    // Giving a file away usually needs root. The number only has to differ from the user running
    // the tests; without the right to do this, the test is skipped.
    if (chown(HeaderPath().c_str(), 4321, 4321) != 0) { GTEST_SKIP() << "cannot give a file away here"; }
    Chain gateway = Gateway({});
    Chain desc = BuildChain({{"global", {}}});
    EXPECT_EQ(RunLine(server.Url("/private/x"), gateway.get(), desc.get(), "PF add port"), -1);
    // The forged cookie never left the machine, because the refusal comes before curl connects.
    EXPECT_TRUE(server.Requests().empty());

    // A login replaces it with a file of ours.
    EXPECT_EQ(RunLine(server.Url("/login"), gateway.get(), desc.get(), "login"), 0);
    struct stat st {};
    ASSERT_EQ(stat(HeaderPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    // The same request that was refused above now passes, with the cookie the login has just
    // stored.
    EXPECT_EQ(RunLine(server.Url("/private/x"), gateway.get(), desc.get(), "PF add port"), 0);
    EXPECT_EQ(tovutest::ReadFile("/tmp/pfOutput"), "private /private/x\n");
}

// ------------------------------------------------------------------ the password

class PasswordExposure : public testing::TestWithParam<int> {};

TEST_P(PasswordExposure, NotInLogsOutputOrCommandLines) {
    // Free of characters that quoting would change, so a plain search finds it wherever it turns
    // up.
    const std::string pw = "Zq7-unique-pw";
    tovutest::HttpServer server;
    ASSERT_TRUE(server.Start({"admin", pw}));
    // This time the calls are recorded and the real curl still does the work, so the server sees
    // true requests.
    tovutest::CurlShim shim({true, 0, ""});
    ASSERT_TRUE(shim.ok());
    // Paired with TOVUPFModuleFree further down, after the last module call.
    ASSERT_EQ(TOVUPFModuleInit(), 0);
    gblShowDebug = GetParam();

    Chain gateway = Gateway(Account("admin", pw));
    // Puts the password in every place a model can: the posted login, an extra header, the
    // argument of a hash function and the name of a script to run.
    Chain desc = BuildChain({{"global", {{"post login", "yes"},
                                         {"${tovu_custom_hash}", "tovu_md5_hex(${pass})"},
                                         {"${tovu_custom_missing}", "tovu_exec_and_get_return(x${pass}.sh)"}}},
                             {"PF port page", {{"submit post", "yes"}, {"http header", "X-Pass: " + pw}}}});
    Chain job = BuildChain({{"login", {}}});

    // Text still in the buffer belongs to the old standard output; without the flush it would land
    // in the capture file.
    fflush(stdout);
    int savedOut = dup(1);
    int capture = open("/var/tmp/stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 1 itself is replaced, so the output of child processes is captured too, not just
    // what this process prints.
    dup2(capture, 1);
    close(capture);

    EXPECT_EQ(RunLine(server.Url("/basic/login?user=admin&pass=" + pw), gateway.get(), desc.get(), "login"), 0);
    EXPECT_EQ(RunLine(server.Url("/basic/private/add?pass=" + pw), gateway.get(), desc.get(), "PF add port"), 0);
    // Nothing listens on port 1: curl fails and the failure is logged.
    EXPECT_EQ(RunLine("http://127.0.0.1:1/apply?pass=" + pw, gateway.get(), desc.get(), "PF add port"), 0);
    EXPECT_EQ(TOVUPFModuleWebPageGet(server.Url("/basic/private/page").c_str(), gateway.get(), desc.get(), "login"), 0);
    EXPECT_EQ(TOVUPFModuleRun("${tovu_custom_hash}", gateway.get(), desc.get(), "global", "login", job.get(), 0), 0);
    // The script name becomes "x", the password and ".sh". No such file exists, so the run fails,
    // and its message has to mask the middle of that name.
    EXPECT_EQ(TOVUPFModuleRun("${tovu_custom_missing}", gateway.get(), desc.get(), "global", "login", job.get(), 0), -1);

    // The captured text has to be written out before descriptor 1 goes back, or it would miss the
    // file that is searched below.
    fflush(stdout);
    dup2(savedOut, 1);
    close(savedOut);
    gblShowDebug = 0;
    TOVUPFModuleFree();

    // Status 7 is curl's code for a connection that could not be made. The two expected messages
    // prove that the masked paths were really taken.
    EXPECT_TRUE(tovutest::HasLog("exited with status 7", LOG_ERR)) << tovutest::DumpLogs();
    EXPECT_TRUE(tovutest::HasLog("cannot find exec path x********.sh", LOG_ERR)) << tovutest::DumpLogs();
    for (const auto &l : tovutest::CapturedLogs()) { EXPECT_EQ(l.text.find(pw), std::string::npos) << l.text; }
    EXPECT_EQ(tovutest::ReadFile("/var/tmp/stdout").find(pw), std::string::npos);
    auto calls = tovutest::CurlCalls();
    // Login, add, the refused connection and the page fetch. The two custom variables do not call
    // curl.
    EXPECT_EQ(calls.size(), 4u);
    for (const auto &call : calls) {
        for (const auto &arg : call.cmdline) { EXPECT_EQ(arg.find(pw), std::string::npos) << arg; }
    }
    // The requests did carry it, so the checks above were not vacuous.
    auto requests = server.Requests();
    // Three, not four: the request to port 1 never reached this server.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].status, 200);
    EXPECT_NE(requests[0].body.find("pass=" + pw), std::string::npos);
}

// Run with debug on and off, since the debug setting changes what a run does with its output, and
// neither way may show the password.
INSTANTIATE_TEST_SUITE_P(Debug, PasswordExposure, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int> &p) { return p.param ? "On" : "Off"; });

}  // namespace
