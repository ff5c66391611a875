// Filling script lines with a job's values, and custom-operation references.
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <tovu/portforward.h>

#include "support/jobplan_nodes.h"
#include "support/script_fresh.h"
#include "support/syslog_capture.h"

using namespace tovutest;

namespace {

// The fixture's gateway carries this value and TearDown searches the captured log for it.
// VariableTable expects the same text spelled out in a filled line, so the two change together.
constexpr const char *kPassword = "s3cret";

// The port list mixes single ports and a range on purpose: 80, 443 and 100 to 110 make 1 + 1 + 11
// = 13 ports, the number ${sport_num} is expected to give.
Keys DefaultJob() {
    return {{"enabled", "1"},
            {"s_ip", "10.0.0.5"},
            {"s_port", "80,443,100-110"},
            {"r_port", "8080"},
            {"protocol name", "tcp"}};
}

// The default job with some keys replaced; a value of nullptr removes the key.
Keys JobWith(std::initializer_list<std::pair<const char *, const char *>> changes) {
    Keys keys = DefaultJob();
    for (const auto &[key, value] : changes) {
        // The old entry goes before the new one is added, so a changed key occurs once. It moves
        // to the end of the list, and a key the job did not have is simply added.
        std::erase_if(keys, [&](const auto &kv) { return kv.first == key; });
        if (value != nullptr) { keys.emplace_back(key, value); }
    }
    return keys;
}

// text is empty both for an empty result and for none, so hasResult is what tells a null output
// pointer from an empty string.
struct Filled {
    int rc;
    bool hasResult;
    std::string text;
};

// Runs one pass of the filler. out starts as null, so a call that sets nothing counts as no
// result. The text is copied before the buffer is freed, and freeing null does nothing.
Filled Fill(const std::string &line, const HashNode *job, int index, const HashNode *gateway, const HashNode *desc) {
    char *out = nullptr;
    int rc = TOVUPFCGIReplaceVarByUrl(line.c_str(), &out, job, index, gateway, desc);
    Filled filled{rc, out != nullptr, out != nullptr ? out : ""};
    std::free(out);
    return filled;
}

// The cases name their fields in braces, which C++ accepts only in the order declared here, so a
// new field has to fit that order. The defaults describe a first pass over an add-port job that
// logs no error.
struct FillCase {
    const char *line;
    const char *expect;         // nullptr: no result at all
    const char *log = nullptr;  // an error message that must be logged; nullptr: no error logged
    int index = 1;
    const char *jobName = "PF add port";
    Keys job = DefaultJob();
};

// Holds the two chains that fill a line together with a job: the gateway's settings and the
// router's description. Tests pass a line and job keys to FillFor, or a table of cases to
// CheckCases. Those that need another gateway or description build their own and call Fill
// directly.
class SubstituteTest : public testing::Test {
protected:
    void SetUp() override {
        // gRouterVar is shared by the whole process, so it is set up again for each test, and the
        // job number and address are written after the init call. They show up as
        // ${pf_add_job_num} and as the source address of a job that has none.
        TOVUPFInitRouterVar(&gRouterVar);
        gRouterVar.nAddJobNum = 7;
        std::strcpy(gRouterVar.szSrcIp, "192.168.1.20");
        gateway_ = BuildChain({{"192.168.1.1",
                                {{"conn_type", "https"},
                                 {"conn_port", "8443"},
                                 {"use_custom_account", "on"},
                                 {"user", "admin"},
                                 {"pass", kPassword}}}});
        // The port and range pages give different values for the same keys, so the filled text
        // tells which page was read: tcp is 6 for a port job and T for a range job. The default
        // account differs from the gateway's own for the same reason.
        desc_ =
            BuildChain({{"global", {{"default user", "root"}, {"default pass", "dflt"}}},
                        {"PF port page", {{"tcp", "6"}, {"udp", "17"}, {"tcp_udp", "both"}, {"rule id start", "1"}}},
                        {"PF range page", {{"tcp", "T"}, {"udp", "U"}, {"tcp_udp", "TU"}, {"rule id start", "a"}}}});
    }

    // Runs after each test of this fixture, so a new test gets the password check on its captured
    // lines without asking for it.
    void TearDown() override {
        for (const LogLine &line : CapturedLogs()) {
            EXPECT_EQ(line.text.find(kPassword), std::string::npos) << "password logged: " << line.text;
        }
    }

    // The job chain lives only for this call. That is enough, because Fill returns a copy of the
    // text.
    Filled FillFor(const std::string &line, const char *jobName, const Keys &keys, int index = 1) {
        Chain job = BuildChain({{jobName, keys}});
        return Fill(line, job.get(), index, gateway_.get(), desc_.get());
    }

    void CheckCases(const std::vector<FillCase> &cases) {
        for (const FillCase &c : cases) {
            SCOPED_TRACE(std::string("line '") + c.line + "' at index " + std::to_string(c.index) + ", job '" +
                         c.jobName + "'");
            // Without this, an error logged by an earlier case could satisfy or fail a later one.
            ClearLogs();
            Filled filled = FillFor(c.line, c.jobName, c.job, c.index);
            // A variable that cannot be filled does not fail the call: the result is 0 in all
            // cases here, and the trouble shows in the text and the log.
            EXPECT_EQ(filled.rc, 0);
            if (c.expect == nullptr) {
                EXPECT_FALSE(filled.hasResult) << filled.text;
            } else {
                EXPECT_TRUE(filled.hasResult);
                EXPECT_EQ(filled.text, c.expect);
            }
            if (c.log == nullptr) {
                EXPECT_EQ(CountLogs("", LOG_ERR), 0) << DumpLogs();
            } else {
                EXPECT_TRUE(HasLog(c.log, LOG_ERR)) << DumpLogs();
            }
        }
    }

    Chain gateway_;
    Chain desc_;
};

// A variable that fails is dropped and the rest of the line stays, as in a${src_ip3}b giving ab.
// Port counts include both ends, so 8000-8010 gives 11, while the reversed range 90-80 counts as
// 1. In a list, ${sport} is the text as given.
TEST_F(SubstituteTest, VariableTable) {
    // The job's name chooses the description page for ${proto} and ${rule_id}, whatever its letter
    // case: pf add RANGE reads the range page. A login job has no page, so both fill with nothing
    // and no error is logged, unlike a port job without a protocol, which does log one.
    CheckCases({
        {.line = "u=${user}&p=${pass}", .expect = "u=admin&p=s3cret"},
        {.line = "${USER}", .expect = "admin"},
        {.line = "x=${user:guest}", .expect = "x=", .log = "replace variable ${user:guest} error"},
        {.line = "n=${pf_add_job_num}", .expect = "n=7"},
        {.line = "${http}://${router_ip}:${router_port}/", .expect = "https://192.168.1.1:8443/"},
        {.line = "${src_ip1}.${src_ip2}.${src_ip3}.${src_ip4}|${src_ip_network}|${src_ip_host}|${src_ip}",
         .expect = "10.0.0.5|10.0.0|5|10.0.0.5"},
        // Without an address of its own the job takes the appliance's.
        {.line = "${src_ip_network} ${src_ip2} ${src_ip4}",
         .expect = "192.168.1 168 20",
         .job = JobWith({{"s_ip", nullptr}})},
        {.line = "a${src_ip3}b",
         .expect = "ab",
         .log = "replace variable ${src_ip3} error",
         .job = JobWith({{"s_ip", "10.1"}})},
        {.line = "a${src_ip_network}b",
         .expect = "ab",
         .log = "replace variable ${src_ip_network} error",
         .job = JobWith({{"s_ip", "host"}})},
        {.line = "${sport_start}/${sport_end}", .expect = "100/110", .job = JobWith({{"s_port", "100-110"}})},
        {.line = "${sport_start}/${sport_end}", .expect = "100/100", .job = JobWith({{"s_port", "100"}})},
        {.line = "${sport_start}/${sport_end}", .expect = "100/100-", .job = JobWith({{"s_port", "100-"}})},
        {.line = "${sport_num}", .expect = "13"},
        {.line = "${sport_num}", .expect = "1", .job = JobWith({{"s_port", "90-80"}})},
        {.line = "${rport_num},${rport_start},${rport_end},${rport}",
         .expect = "11,8000,8010,8000-8010",
         .job = JobWith({{"r_port", "8000-8010"}})},
        {.line = "a=${sport}",
         .expect = "a=",
         .log = "replace variable ${sport} error",
         .job = JobWith({{"s_port", nullptr}})},
        {.line = "p=${proto}", .expect = "p=both", .job = JobWith({{"protocol name", "all"}})},
        {.line = "p=${proto}", .expect = "p=6", .job = JobWith({{"protocol name", "TCP"}})},
        {.line = "p=${proto}", .expect = "p=17", .job = JobWith({{"protocol name", "udp"}})},
        {.line = "p=${proto}", .expect = "p=T", .jobName = "PF delete range"},
        {.line = "p=${proto}", .expect = "p=", .jobName = "login"},
        {.line = "p=${proto}",
         .expect = "p=",
         .log = "replace variable ${proto} error",
         .job = JobWith({{"protocol name", nullptr}})},
        {.line = "r=${rule_id}", .expect = "r=1"},
        {.line = "r=${rule_id}", .expect = "r=a", .jobName = "pf add RANGE"},
        {.line = "r=${rule_id}", .expect = "r=", .jobName = "login"},
    });
}

// A number after the name ties a variable to one pass: at index 2, ${sport 2} is filled and
// ${sport 3} stays as written for a later pass. A variable without a number is filled in whichever
// pass meets it. The text after the colon is not used here, since the job has a port: ${SPORT:80}
// gives 443.
TEST_F(SubstituteTest, NamesDefaultsAndJobIndexes) {
    Keys one = JobWith({{"s_port", "443"}});
    CheckCases({
        {.line = "port=${sport 2}&port3=${sport 3}", .expect = "port=443&port3=${sport 3}", .index = 2, .job = one},
        {.line = "${SPORT:80}|${sport:80 2}|${sport}", .expect = "443|443|443", .index = 2, .job = one},
        // Variables the table does not know: their own job's pass takes the plain name.
        {.line = "${on:off 2}|${enabled 2}", .expect = "on|enabled", .index = 2},
        {.line = "${on:off 2}|${enabled 2}", .expect = "${on:off 2}|${enabled 2}", .index = 3},
        {.line = "${foo}", .expect = nullptr, .log = "replace variable ${foo} error"},
        {.line = "${sport 2}", .expect = nullptr, .log = "replace variable ${sport 2} error", .jobName = ""},
    });
}

// Braces inside a variable are counted, so ${a{b}c} is one variable. Ending at the first closing
// brace would leave c}y behind. An unclosed variable takes the rest of the line with it without an
// error, and when no text comes before it there is no result at all.
TEST_F(SubstituteTest, ScannerEdges) {
    CheckCases({
        {.line = "abc${user", .expect = "abc"},
        {.line = "${user", .expect = nullptr},
        {.line = "$5 costs $$ and ${user}$", .expect = "$5 costs $$ and admin$"},
        {.line = "x${a{b}c}y", .expect = "xy", .log = "replace variable ${a{b}c} error"},
        {.line = "a}b${user}}", .expect = "a}badmin}"},
    });
}

// The path ends in the process number, so the expected text is built at run time. The value brings
// its own trailing space, which is why -b follows the variable directly in the line.
TEST_F(SubstituteTest, HeaderFileOfThisProcess) {
    Filled filled = FillFor("-D ${http_header}-b", "login", DefaultJob());
    EXPECT_EQ(filled.text, "-D /tmp/pfHeader." + std::to_string(getpid()) + " -b");
}

// The job's values are themselves written like variables. If the pass read its own output again,
// ${pass} in the port would turn into the gateway's password.
TEST_F(SubstituteTest, ValuesAreNeverRescanned) {
    Filled filled = FillFor("p=${sport}&ip=${src_ip}&r=${rport}", "PF add port",
                            JobWith({{"s_port", "${pass}"}, {"s_ip", "${tovu_custom_x}"}, {"r_port", "${user}}"}}));
    EXPECT_EQ(filled.text, "p=${pass}&ip=${tovu_custom_x}&r=${user}}");
    EXPECT_EQ(CountLogs("", LOG_ERR), 0) << DumpLogs();
}

TEST_F(SubstituteTest, BadArguments) {
    Chain job = BuildChain({{"PF add port", DefaultJob()}});
    // out points at a local character, so the last check can tell a pointer left alone from one
    // set to null or to a new buffer. It must not be freed.
    char sentinel = 0;
    char *out = &sentinel;
    EXPECT_EQ(TOVUPFCGIReplaceVarByUrl(nullptr, &out, job.get(), 1, gateway_.get(), desc_.get()), -1);
    EXPECT_EQ(TOVUPFCGIReplaceVarByUrl("a", nullptr, job.get(), 1, gateway_.get(), desc_.get()), -1);
    EXPECT_EQ(TOVUPFCGIReplaceVarByUrl("a", &out, nullptr, 1, gateway_.get(), desc_.get()), -1);
    EXPECT_EQ(TOVUPFCGIReplaceVarByUrl("a", &out, job.get(), 1, nullptr, desc_.get()), -1);
    EXPECT_EQ(TOVUPFCGIReplaceVarByUrl("a", &out, job.get(), 1, gateway_.get(), nullptr), -1);
    // Five calls lack one argument each and log one line each. The count is taken before the empty
    // line is tried, which has its own message.
    EXPECT_EQ(CountLogs("BAD parameter", LOG_ERR), 5);
    EXPECT_EQ(TOVUPFCGIReplaceVarByUrl("", &out, job.get(), 1, gateway_.get(), desc_.get()), -1);
    EXPECT_TRUE(HasLog("no script error", LOG_ERR));
    EXPECT_EQ(out, &sentinel);
}

TEST_F(SubstituteTest, AccountWithoutUserOrPassword) {
    // No custom account, and the description's first section names no default account.
    Chain gateway = BuildChain({{"192.168.1.1", {{"conn_type", "http"}}}});
    Chain desc = BuildChain({{"PF port page", {{"tcp", "6"}}}});
    Chain job = BuildChain({{"PF add port", DefaultJob()}});
    Filled filled = Fill("u=${user}&p=${pass}&t=${proto}", job.get(), 1, gateway.get(), desc.get());
    // Two failed variables do not stop the line: ${proto} after them is still filled.
    EXPECT_EQ(filled.text, "u=&p=&t=6");
    EXPECT_TRUE(HasLog("replace variable ${user} error", LOG_ERR)) << DumpLogs();
    EXPECT_TRUE(HasLog("replace variable ${pass} error", LOG_ERR)) << DumpLogs();
    // The description's default account when the gateway's is not switched on.
    Chain desc2 = BuildChain({{"global", {{"default user", "root"}, {"default pass", "dflt"}}}});
    EXPECT_EQ(Fill("${user}:${pass}", job.get(), 1, gateway.get(), desc2.get()).text, "root:dflt");
}

TEST_F(SubstituteTest, LongVariablesAndValues) {
    // A variable beyond 1023 characters is dropped as a whole: cut, it would stay unclosed.
    std::string longVar = "${sport:" + std::string(1100, 'd') + "}";
    // The long variable has 8 + 1100 + 1 = 1109 characters. Scanning goes on after its closing
    // brace, so the second variable is still filled.
    Filled filled = FillFor("a=" + longVar + "&b=${sport}", "PF add port", JobWith({{"s_port", "80"}}));
    EXPECT_EQ(filled.text, "a=&b=80");
    ASSERT_EQ(CountLogs("replace variable ${sport:ddd", LOG_ERR), 1) << DumpLogs();
    // The name must be cut in the log too: in full, the message would have at least 17 + 1109 + 6
    // = 1132 characters, over the bound of 1123.
    for (const LogLine &line : CapturedLogs()) { EXPECT_LT(line.text.size(), 1023u + 100u); }

    // A variable of exactly 1023 characters still counts.
    std::string atLimit = "${sport:" + std::string(1023 - 9, 'd') + "}";
    ASSERT_EQ(atLimit.size(), 1023u);
    EXPECT_EQ(FillFor(atLimit, "PF add port", JobWith({{"s_port", "80"}})).text, "80");

    // Values are cut to 1023 characters.
    std::string ports(2000, '1');
    // The bar after the variable shows that only the value is cut and the rest of the line still
    // follows.
    EXPECT_EQ(FillFor("${sport}|", "PF add port", JobWith({{"s_port", ports.c_str()}})).text,
              std::string(1023, '1') + "|");
}

TEST_F(SubstituteTest, LinesOfSeveralHundredKilobytes) {
    std::string line;
    // Each round adds one variable for this pass and one for the next, about 600,000 characters in
    // all, so the result must grow far beyond the 1023 limit on a single value.
    for (int i = 0; i < 20000; ++i) { line.append("p").append(std::to_string(i)).append("=${sport 1}&q=${sport 2}&"); }
    Filled filled = FillFor(line, "PF add port", JobWith({{"s_port", "443"}}));
    std::string expect;
    for (int i = 0; i < 20000; ++i) { expect.append("p").append(std::to_string(i)).append("=443&q=${sport 2}&"); }
    EXPECT_EQ(filled.text, expect);

    // One unclosed variable at the front swallows the whole line.
    EXPECT_FALSE(FillFor("${" + std::string(500000, '{'), "PF add port", DefaultJob()).hasResult);
    // The line has plenty of closing braces, but each one closes a variable opened after the
    // first, which therefore stays open to the end.
    EXPECT_EQ(FillFor("x${" + line, "PF add port", DefaultJob()).text, "x");
}

TEST_F(SubstituteTest, PasswordFilledByAnEarlierPassIsNeverLogged) {
    // In batched scripts the next pass rescans what this pass filled in.
    const char *secret = "pa${ss}wd";
    // The password contains something that looks like a variable, so the second pass takes ${ss}
    // for an unknown one and drops it, leaving pawd. The error it logs has to mask the name, since
    // that name is part of the password.
    Chain gateway = BuildChain({{"192.168.1.1", {{"use_custom_account", "on"}, {"user", "u"}, {"pass", secret}}}});
    Chain job = BuildChain({{"PF add port", DefaultJob()}});
    Filled first = Fill("a=${pass}&b=${sport 2}", job.get(), 1, gateway.get(), desc_.get());
    ASSERT_EQ(first.text, "a=pa${ss}wd&b=${sport 2}");
    Filled second = Fill(first.text, job.get(), 2, gateway.get(), desc_.get());
    EXPECT_EQ(second.text, "a=pawd&b=80,443,100-110");
    EXPECT_TRUE(HasLog("replace variable ******** error", LOG_ERR)) << DumpLogs();
    // TearDown looks only for the fixture's password, so this test checks its own.
    for (const LogLine &line : CapturedLogs()) { EXPECT_EQ(line.text.find("${ss}"), std::string::npos) << line.text; }
}

TEST_F(SubstituteTest, CommentsNumberEntriesAcrossTheProcess) {
    // The counters belong to the process, so only a fresh one is sure to start at 0. Each expected
    // number depends on the calls before it: the order of these lines matters.
    InFreshProcess([&] {
        // Each ${comment} takes a number of its own, even two in the same line.
        EXPECT_EQ(FillFor("c=${comment}&d=${comment}", "PF add port", DefaultJob()).text, "c=tovu0&d=tovu1");
        // Other jobs read the add counter without advancing it.
        EXPECT_EQ(FillFor("c=${comment}", "login", DefaultJob()).text, "c=tovu2");
        // Still 2, because the login job did not use the number up. Port and range jobs share the
        // add counter, which now moves to 3.
        EXPECT_EQ(FillFor("c=${comment}", "PF add range", DefaultJob()).text, "c=tovu2");
        // Delete jobs count on their own.
        EXPECT_EQ(FillFor("c=${comment}", "PF delete port", DefaultJob()).text, "c=tovu0");
        EXPECT_EQ(FillFor("c=${comment}", "pf delete range", DefaultJob()).text, "c=tovu1");
        // The two delete jobs in between left the add counter at 3.
        EXPECT_EQ(FillFor("c=${comment}", "PF add port", DefaultJob()).text, "c=tovu3");
    });
}

// ---------------------------------------------------------------- custom-operation references

class CustomOpTest : public testing::Test {
protected:
    // Puts a small table of the test's own in place of the global one, which is kept aside for
    // TearDown. The keys are whole references, with the opening ${ and the closing brace.
    void SetUp() override {
        saved_ = pgCustomizeOpResult;
        pgCustomizeOpResult = TLIBCSzHashAlloc(16);
        ASSERT_NE(pgCustomizeOpResult, nullptr);
        ASSERT_EQ(TLIBCSzHashSetValue(&pgCustomizeOpResult, "${tovu_custom_x}", "42"), 0);
        // This value is itself a reference with an entry in the table, so a second reading of the
        // result would show as 42.
        ASSERT_EQ(TLIBCSzHashSetValue(&pgCustomizeOpResult, "${tovu_custom_self}", "${tovu_custom_x}"), 0);
        ASSERT_EQ(TLIBCSzHashSetValue(&pgCustomizeOpResult, "${tovu_macro_t}", "tok"), 0);
    }
    void TearDown() override {
        // Setting a value takes the address of the global pointer, so the pointer is read back
        // from there and not from a copy. It is freed before the saved one overwrites it.
        TLIBCSzHashFree(pgCustomizeOpResult);
        pgCustomizeOpResult = saved_;
    }

    PSZHASH saved_ = nullptr;
};

// Only references that begin with the given prefix, in the same letter case, are replaced; others
// stay. When none is found the call returns 0 with an empty buffer, not a copy of the line. An
// unknown or unclosed reference returns -1 and also empties the buffer, even after an earlier
// reference was filled.
TEST_F(CustomOpTest, ReplacesReferencesOfThePrefix) {
    struct Case {
        const char *line;
        const char *prefix;
        int rc;
        const char *expect;
        const char *log;
    };
    const Case cases[] = {
        {"a=${tovu_custom_x}&b=1", "${tovu_custom", 0, "a=42&b=1", nullptr},
        {"${tovu_custom_x}${tovu_custom_x}", "${tovu_custom", 0, "4242", nullptr},
        {"${tovu_custom_x}-${tovu_macro_t}", "${tovu_macro", 0, "${tovu_custom_x}-tok", nullptr},
        // A result is never read as a reference again.
        {"v=${tovu_custom_self}", "${tovu_custom", 0, "v=${tovu_custom_x}", nullptr},
        {"a=1&b=2", "${tovu_custom", 0, "", nullptr},
        {"a=${TOVU_CUSTOM_x}", "${tovu_custom", 0, "", nullptr},
        {"a=${tovu_custom_y}&b=1", "${tovu_custom", -1, "",
         "failed to TLIBSzHashGetValue, key=tovu_custom_y}, tovu_error=["},
        {"a=${tovu_custom_x}&b=${tovu_custom_y}", "${tovu_custom", -1, "", "key=tovu_custom_y}"},
        {"a=${tovu_custom_x", "${tovu_custom", -1, "", "syntax error"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ClearLogs();
        char buffer[64];
        // With the buffer full of Z, an empty result proves that the call wrote the terminator
        // itself.
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(CGIReplaceVarOneByCustomOp(c.line, buffer, sizeof buffer, c.prefix), c.rc);
        EXPECT_STREQ(buffer, c.expect);
        if (c.log == nullptr) {
            EXPECT_EQ(CountLogs("", LOG_ERR), 0) << DumpLogs();
        } else {
            EXPECT_TRUE(HasLog(c.log, LOG_ERR)) << DumpLogs();
        }
    }
}

TEST_F(CustomOpTest, FilledLineMustFitTheBuffer) {
    const char *line = "a=${tovu_custom_x}&b=1";  // fills to 8 characters
    char buffer[16];
    // The 8 characters need a ninth byte for the terminator, so 9 is the smallest size that works
    // and 8 already fails. At 1 there is room for the terminator alone.
    for (int size : {9, 8, 4, 1}) {
        SCOPED_TRACE(size);
        ClearLogs();
        std::memset(buffer, 'Z', sizeof buffer);
        int rc = CGIReplaceVarOneByCustomOp(line, buffer, size, "${tovu_custom");
        if (size >= 9) {
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(buffer, "a=42&b=1");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(buffer[0], '\0');
            EXPECT_TRUE(HasLog("does not fit", LOG_ERR)) << DumpLogs();
        }
        // The array is larger than the size passed in, so a write past that size would show here
        // as a changed Z.
        for (int i = size; i < static_cast<int>(sizeof buffer); ++i) { EXPECT_EQ(buffer[i], 'Z') << i; }
    }
}

TEST_F(CustomOpTest, BadArgumentsAndNoTable) {
    // Refused arguments leave the old text in the buffer, unlike a failed lookup, which empties
    // it.
    char buffer[32] = "old";
    EXPECT_EQ(CGIReplaceVarOneByCustomOp(nullptr, buffer, sizeof buffer, "${tovu_custom"), -1);
    EXPECT_EQ(CGIReplaceVarOneByCustomOp("a", nullptr, sizeof buffer, "${tovu_custom"), -1);
    EXPECT_EQ(CGIReplaceVarOneByCustomOp("a", buffer, 0, "${tovu_custom"), -1);
    EXPECT_EQ(CGIReplaceVarOneByCustomOp("a", buffer, sizeof buffer, ""), -1);
    EXPECT_EQ(CGIReplaceVarOneByCustomOp("a", buffer, sizeof buffer, nullptr), -1);
    EXPECT_EQ(CountLogs("BAD parameter", LOG_ERR), 5);
    EXPECT_STREQ(buffer, "old");

    PSZHASH table = pgCustomizeOpResult;
    // Having no table is not an error: the call returns 0 with an empty buffer, as for a line
    // without references, even though this line has one.
    pgCustomizeOpResult = nullptr;
    EXPECT_EQ(CGIReplaceVarOneByCustomOp("a=${tovu_custom_x}", buffer, sizeof buffer, "${tovu_custom"), 0);
    EXPECT_STREQ(buffer, "");
    // The table goes back before TearDown, which frees whatever the global points to; left null,
    // the test's table would leak.
    pgCustomizeOpResult = table;
}

}  // namespace
