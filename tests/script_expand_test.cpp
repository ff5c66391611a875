// Counter expansion of script sections, pruning of copies for jobs that do not exist, and the
// batched flow: one expanded line filled by one pass per job.
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tovu/portforward.h>

#include "support/jobplan_nodes.h"
#include "support/script_fresh.h"
#include "support/syslog_capture.h"

using namespace tovutest;

namespace {

using Lines = std::vector<std::string>;

// A section's line list, owned by the test.
class Script {
public:
    // Failures abort because gtest's fatal assertions cannot be used in a constructor. The list is
    // emptied before filling so that it holds just the given lines, and the push call receives the
    // address of the pointer, which it may change.
    explicit Script(const Lines &lines) : list_(TLIBCSzListAlloc(16)) {
        if (list_ == nullptr) { std::abort(); }
        TLIBCSzListRemoveAll(list_);
        for (const std::string &line : lines) {
            if (TLIBCSzListPush(&list_, line.c_str()) < 0) { std::abort(); }
        }
    }
    // Frees the list that list_ points to now, which after an expansion can be another one than
    // the constructor allocated.
    ~Script() {
        if (list_ != nullptr) { TLIBCSzListFree(list_); }
    }
    // Copying is forbidden because two objects would free the same list.
    Script(const Script &) = delete;
    Script &operator=(const Script &) = delete;

    // The library functions take the address so that they can put a rebuilt list in place of the
    // old one. A pointer taken earlier with get() should not be used after such a call.
    PSZLIST *addr() { return &list_; }
    PSZLIST get() const { return list_; }
    // Copies the text out, so a result stays valid when the list is later changed or replaced.
    Lines lines() const {
        Lines out;
        for (int i = 0; list_ != nullptr && i < list_->nItem; ++i) { out.emplace_back(TLIBCSzListGet(list_, i)); }
        return out;
    }

private:
    PSZLIST list_;
};

// count jobs of that name; job k (from 1) forwards 100+k to 200+k.
Chain Jobs(int count, const char *name = "PF add port") {
    // The job name is more than a label: it decides which page's "max rule" applies, so the limit
    // tests pass "PF delete range" or "login" instead of the default.
    std::vector<Section> sections;
    for (int k = 1; k <= count; ++k) {
        sections.push_back({name,
                            {{"enabled", "1"},
                             {"s_ip", "10.0.0.5"},
                             {"s_port", std::to_string(100 + k)},
                             {"r_port", std::to_string(200 + k)},
                             {"protocol name", "tcp"}}});
    }
    return BuildChain(sections);
}

// Makes one replacement pass for a single job. The library allocates the result, which is released
// here with free. The check is a non-fatal one because fatal assertions need a function that
// returns void.
std::string Fill(const std::string &line, const HashNode *job, int index, const HashNode *gateway,
                 const HashNode *desc) {
    char *out = nullptr;
    EXPECT_EQ(TOVUPFCGIReplaceVarByUrl(line.c_str(), &out, job, index, gateway, desc), 0);
    std::string text = out != nullptr ? out : "";
    std::free(out);
    return text;
}

class ScriptExpandTest : public testing::Test {
protected:
    void SetUp() override {
        // gRouterVar is global and the batched test writes to it, so it is reset before each test
        // to keep them independent of their order.
        TOVUPFInitRouterVar(&gRouterVar);
        // Only pruning and filling need the gateway, since they replace variables; expansion works
        // from the script, the jobs and the page description.
        gateway_ = BuildChain({{"192.168.1.1", {{"conn_type", "http"}, {"conn_port", "80"}}}});
        // No "max rule" here: the page limits of this process must stay unread outside the
        // tests that fork for them.
        desc_ = BuildChain({{"global", {{"default user", "admin"}, {"default pass", "pw"}}},
                            {"PF port page", {{"support port", "multi"}, {"add type", "all"}}}});
    }

    Chain gateway_;
    Chain desc_;
};

// The designated initialisers in the tables must follow the order of these fields, so a new field
// or a reordering affects every table. By default a case runs at job 1 with three jobs and allows
// no error message.
struct ExpandCase {
    const char *line;
    Lines expect;
    std::vector<const char *> logs = {};  // error messages that must be logged; none when empty
    int index = 1;
    int count = 3;  // jobs from the current one to the end of the list
};

void CheckExpansions(const std::vector<ExpandCase> &cases, const HashNode *desc) {
    for (const ExpandCase &c : cases) {
        SCOPED_TRACE(std::string("line '") + c.line + "' at index " + std::to_string(c.index) + " with " +
                     std::to_string(c.count) + " jobs");
        ClearLogs();
        // Each case gets new jobs and a new one-line script, so neither a replaced list nor an old
        // log message can carry over from the case before.
        Chain jobs = Jobs(c.count);
        Script script({c.line});
        TOVUPFExpandScript(script.addr(), jobs.get(), c.index, desc);
        EXPECT_EQ(script.lines(), c.expect);
        if (c.logs.empty()) { EXPECT_EQ(CountLogs("", LOG_ERR), 0) << DumpLogs(); }
        for (const char *log : c.logs) { EXPECT_TRUE(HasLog(log, LOG_ERR)) << log << "\n" << DumpLogs(); }
    }
}

// A parameter with a counter is repeated as a whole, and each copy gets its number and a job tag.
// The end "last" means one copy per job and "curr" as many as the current index. The start sets
// only the printed number: ${num0-last} with three jobs prints 0 to 2 but tags 1 to 3. Empty
// parameters disappear when the line is rebuilt.
TEST_F(ScriptExpandTest, CountersAndJobTags) {
    CheckExpansions(
        {
            {.line = "set.cgi?a=1&rule${num1-last}=${sport}&b=2",
             .expect = {"set.cgi?a=1&rule1=${sport 1}&rule2=${sport 2}&rule3=${sport 3}&b=2"}},
            {.line = "set.cgi?rule${num0-last}=${sport}",
             .expect = {"set.cgi?rule0=${sport 1}&rule1=${sport 2}&rule2=${sport 3}"}},
            // Tags count from 1 whatever the current job's index.
            {.line = "set.cgi?rule${num1-last}=${sport}",
             .expect = {"set.cgi?rule1=${sport 1}&rule2=${sport 2}"},
             .index = 2,
             .count = 2},
            {.line = "s?r${num1-2}=${sport:0}", .expect = {"s?r1=${sport:0 1}&r2=${sport:0 2}"}},
            {.line = "s?${num1-2}", .expect = {"s?1&2"}},
            // The tag goes before the parameter's last "}".
            {.line = "s?r${num1-2}=${sport}x${rport}", .expect = {"s?r1=${sport}x${rport 1}&r2=${sport}x${rport 2}"}},
            {.line = "set.cgi?&&r${num1-2}=x&&", .expect = {"set.cgi?r1=x&r2=x"}},
            {.line = "s?r${num1-curr}=x", .expect = {"s?r1=x&r2=x"}, .index = 2},
        },
        desc_.get());
}

// The form of the start decides how numbers are printed: 01 keeps its width, a hex start loses its
// prefix and sets the base for the end too, and oct counts 6, 7, 10, 11. With 0X0e-11 the end is
// read as 0x11, so 14 to 17 gives four copies. Letters carry to the left, so AZ is followed by BA.
TEST_F(ScriptExpandTest, NumberAndLetterStarts) {
    CheckExpansions(
        {
            {.line = "s?r${num01-03}=x", .expect = {"s?r01=x&r02=x&r03=x"}},
            {.line = "s?r${num08-10}=x", .expect = {"s?r08=x&r09=x&r10=x"}},
            {.line = "s?r${num0x0e-0x11}=x", .expect = {"s?r0E=x&r0F=x&r10=x&r11=x"}},
            {.line = "s?r${num0X0e-11}=x", .expect = {"s?r0E=x&r0F=x&r10=x&r11=x"}},
            {.line = "s?r${numoct6-11}=x", .expect = {"s?r6=x&r7=x&r10=x&r11=x"}},
            {.line = "s?r${numa-d}=x", .expect = {"s?ra=x&rb=x&rc=x&rd=x"}},
            {.line = "s?r${numAY-BB}=x", .expect = {"s?rAY=x&rAZ=x&rBA=x&rBB=x"}},
            // Mixed case: the first copy is still the start.
            {.line = "s?r${numAb-Ac}=x", .expect = {"s?rAb=x&rAc=x"}},
            {.line = "s?r${numx-last}=x",
             .expect = {"s?rx=x&ry=x&rz=x&ra=x&rb=x&rc=x&rd=x&re=x&rf=x&rg=x"},
             .count = 10},
            // The carry out of the first letter is lost.
            {.line = "s?r${numzzzzzzzzzzzzzzz-last}=x",
             .expect = {"s?rzzzzzzzzzzzzzzz=x&raaaaaaaaaaaaaaa=x&raaaaaaaaaaaaaab=x"}},
            // A numeric end followed by other text is the count itself.
            {.line = "s?r${num3-5x}=x", .expect = {"s?r3=x&r4=x&r5=x&r6=x&r7=x"}, .logs = {"Bad format"}},
        },
        desc_.get());
}

// A counter that cannot be evaluated removes its own parameter and leaves the rest of the line,
// while one without a dash stays as text. Counters before the "?" are not expanded. For abc-d the
// end is compared with the first letter: a to d makes four copies, though the last letter is the
// one that steps, giving abc to abf. An empty end compares nothing and gives one copy.
TEST_F(ScriptExpandTest, ParametersLeftOutOrKept) {
    CheckExpansions(
        {
            {.line = "s?a=1&r${num5-1}=x",
             .expect = {"s?a=1"},
             .logs = {"cannot evaluate num number", "cannot Handle Num Prefix, skip"}},
            {.line = "s?r${num5}=x", .expect = {"s?r${num5}=x"}, .logs = {"pattern not match"}},
            // The tag lands inside the counter itself, which then cannot be replaced.
            {.line = "s?a=${num1-3}&b=1", .expect = {"s?b=1"}, .logs = {"replace string failed"}},
            {.line = "page${num1-3}.cgi?a=1", .expect = {"page${num1-3}.cgi?a=1"}},
            {.line = "x${num1-3}", .expect = {"x${num1-3}"}},
            // Bad counters: defined results, the parameter goes.
            {.line = "s?r${num1234567890123456-3}=x&a=1", .expect = {"s?a=1"}, .logs = {"Bad format"}},
            {.line = "s?r${num-3}=x&a=1", .expect = {"s?a=1"}, .logs = {"Bad format"}},
            {.line = "s?r${num0x-3}=x&a=1", .expect = {"s?a=1"}, .logs = {"Bad parameter"}},
            {.line = "s?r${num1-99999999}=x&a=1", .expect = {"s?a=1"}, .logs = {"cannot evaluate num number"}},
            {.line = "s?r${num1 -3}=x&a=1", .expect = {"s?a=1"}, .logs = {"Bad format"}},
            // Ends shorter than the start only compare the letters they have.
            {.line = "s?r${num1-}=x", .expect = {"s?r1=x"}},
            {.line = "s?r${numabc-d}=x", .expect = {"s?rabc=x&rabd=x&rabe=x&rabf=x"}},
        },
        desc_.get());
}

// Lines without a counter, including the sleep command, are carried over unchanged and in order.
// Only the comment and the empty line are missing from the new list.
TEST_F(ScriptExpandTest, SectionIsRebuiltWithoutCommentsOrEmptyLines) {
    Chain jobs = Jobs(2);
    Script script({"# log in first", "", "login.cgi?u=${user}", "set.cgi?r${num1-last}=${sport}", "tovu_sleep(1)"});
    TOVUPFExpandScript(script.addr(), jobs.get(), 1, desc_.get());
    EXPECT_EQ(script.lines(), (Lines{"login.cgi?u=${user}", "set.cgi?r1=${sport 1}&r2=${sport 2}", "tovu_sleep(1)"}));
    EXPECT_EQ(CountLogs("", LOG_ERR), 0) << DumpLogs();
}

TEST_F(ScriptExpandTest, FailedExpansionKeepsTheSection) {
    Chain jobs = Jobs(2);
    // The third line has nothing before its "?", and that makes the expansion fail. The second
    // line could be expanded, but the new list is given up as a whole, so the old one must still
    // hold that line with its counter.
    const Lines old = {"# comment", "a.cgi?x=${num1-2}", "?a=${num1-2}", "b.cgi"};
    Script script(old);
    PSZLIST before = script.get();
    TOVUPFExpandScript(script.addr(), jobs.get(), 1, desc_.get());
    // Comparing the pointer as well as the text shows that the original list itself was kept, not
    // an equal copy.
    EXPECT_EQ(script.get(), before);
    EXPECT_EQ(script.lines(), old);
    EXPECT_TRUE(HasLog("add to list failed", LOG_ERR)) << DumpLogs();

    // Nothing left to keep: the section stays as it was.
    Script comments({"# only", ""});
    TOVUPFExpandScript(comments.addr(), jobs.get(), 1, desc_.get());
    EXPECT_EQ(comments.lines(), (Lines{"# only", ""}));
}

TEST_F(ScriptExpandTest, BadArguments) {
    Chain jobs = Jobs(1);
    Script script({"s?r${num1-2}=x"});
    TOVUPFExpandScript(nullptr, jobs.get(), 1, desc_.get());
    TOVUPFExpandScript(script.addr(), nullptr, 1, desc_.get());
    TOVUPFExpandScript(script.addr(), jobs.get(), 0, desc_.get());
    TOVUPFExpandScript(script.addr(), jobs.get(), 1, nullptr);
    // Counted before the call with a pointer to a null list, because that call's message also
    // begins with "Bad parameter" and would raise the total.
    EXPECT_EQ(CountLogs("Bad parameter", LOG_ERR), 4);
    PSZLIST none = nullptr;
    TOVUPFExpandScript(&none, jobs.get(), 1, desc_.get());
    EXPECT_TRUE(HasLog("Bad parameter, pScript is NULL", LOG_ERR));

    ClearLogs();
    // Each of the six calls has exactly one bad argument, so a missing check would lower the
    // count. Index 0 is refused because jobs are numbered from 1.
    TOVUPFRemoveReduant(nullptr, jobs.get(), 1, gateway_.get(), desc_.get());
    TOVUPFRemoveReduant(&none, jobs.get(), 1, gateway_.get(), desc_.get());
    TOVUPFRemoveReduant(script.addr(), nullptr, 1, gateway_.get(), desc_.get());
    TOVUPFRemoveReduant(script.addr(), jobs.get(), 0, gateway_.get(), desc_.get());
    TOVUPFRemoveReduant(script.addr(), jobs.get(), 1, nullptr, desc_.get());
    TOVUPFRemoveReduant(script.addr(), jobs.get(), 1, gateway_.get(), nullptr);
    EXPECT_EQ(CountLogs("Bad parameter", LOG_ERR), 6);
    // None of the refused calls, for expansion or pruning, may have changed the script.
    EXPECT_EQ(script.lines(), (Lines{"s?r${num1-2}=x"}));
}

TEST_F(ScriptExpandTest, PageLimitsAreReadOncePerProcess) {
    // The limits are kept for the life of the process, so the body runs in a process of its own.
    // Otherwise the first test to read a limit would decide the result of the later ones.
    InFreshProcess([&] {
        Chain desc = BuildChain({{"PF port page", {{"max rule", "5"}}}, {"PF range page", {{"max rule", "2"}}}});
        Chain other = BuildChain({{"PF port page", {{"max rule", "9"}}}, {"PF range page", {{"max rule", "7"}}}});
        Chain ports = Jobs(1);
        Chain ranges = Jobs(1, "PF delete range");
        // This call handles a port job, yet it also fixes the limit for ranges. The range script
        // below therefore gets 2 copies from the first description, not 7 from the one it is
        // given.
        Script first({"s?r${num1-max}=x"});
        TOVUPFExpandScript(first.addr(), ports.get(), 1, desc.get());
        EXPECT_EQ(first.lines(), (Lines{"s?r1=x&r2=x&r3=x&r4=x&r5=x"}));
        // Both limits were taken from the first description and hold for another router's.
        Script port({"s?r${num1-MAX}=x"});
        TOVUPFExpandScript(port.addr(), ports.get(), 1, other.get());
        EXPECT_EQ(port.lines(), (Lines{"s?r1=x&r2=x&r3=x&r4=x&r5=x"}));
        Script range({"s?r${num1-max}=x"});
        TOVUPFExpandScript(range.addr(), ranges.get(), 1, other.get());
        EXPECT_EQ(range.lines(), (Lines{"s?r1=x&r2=x"}));

        // A login job belongs to neither page, so there is no limit to use; the parameter is
        // dropped and the rest of the line stays.
        Chain login = Jobs(1, "login");
        Script none({"s?a=1&r${num1-max}=x"});
        TOVUPFExpandScript(none.addr(), login.get(), 1, desc.get());
        EXPECT_EQ(none.lines(), (Lines{"s?a=1"}));
        EXPECT_TRUE(HasLog("cannot get max rule number", LOG_ERR)) << DumpLogs();
    });
}

TEST_F(ScriptExpandTest, MissingPageLimitIsReadAgainLater) {
    InFreshProcess([&] {
        Chain jobs = Jobs(1);
        Script first({"s?a=1&r${num1-max}=x"});
        // desc_ has no "max rule", so this first attempt finds no limit. Such a failure must not
        // be remembered, or the second script could not get its four copies.
        TOVUPFExpandScript(first.addr(), jobs.get(), 1, desc_.get());
        EXPECT_EQ(first.lines(), (Lines{"s?a=1"}));
        EXPECT_TRUE(HasLog("cannot Handle Num Prefix, skip", LOG_ERR));
        // A missing limit gives up before the number of copies is worked out, so the message about
        // evaluating the number must not appear.
        EXPECT_FALSE(HasLog("cannot evaluate num number", LOG_ERR));

        Chain desc = BuildChain({{"PF port page", {{"max rule", "4"}}}});
        Script second({"s?r${num1-max}=x"});
        TOVUPFExpandScript(second.addr(), jobs.get(), 1, desc.get());
        EXPECT_EQ(second.lines(), (Lines{"s?r1=x&r2=x&r3=x&r4=x"}));
    });
}

// ---------------------------------------------------------------- pruning

TEST_F(ScriptExpandTest, PruningGivesMissingJobsTheirDefaults) {
    struct Case {
        const char *line;
        const char *expect;
        const char *log;
    };
    const Case cases[] = {
        {"set.cgi?rule4=${sport:0 4}&rule2=${sport:0 2}", "set.cgi?rule4=0&rule2=${sport:0 2}", nullptr},
        {"set.cgi?a=1&&b=${x 5}", "set.cgi?a=1&b=", nullptr},
        {"set.cgi?p=${x:0 5}kb", "set.cgi?p=0kb", nullptr},
        {"set.cgi?p=${x 5}kb", "set.cgi?p=", nullptr},
        {"set.cgi?r=${sport 3}", "set.cgi?r=${sport 3}", nullptr},
        {"set.cgi", "set.cgi", nullptr},
        {"set.cgi?a=1&&b=2", "set.cgi?a=1&b=2", nullptr},
        {"set.cgi?&", "set.cgi?", nullptr},
        {"set.cgi?&&&", "set.cgi?", nullptr},
        // A default that holds a variable is filled for the current job.
        {"set.cgi?ip=${x:${src_ip} 5}", "set.cgi?ip=10.0.0.5", nullptr},
        {"set.cgi?p=${x:${foo} 5}", "set.cgi?p=${foo}", "replace variable ${foo} error"},
    };
    Chain jobs = Jobs(3);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ClearLogs();
        Script script({c.line});
        // The gateway and the description are passed along because a default may itself contain a
        // variable that has to be filled. An unknown variable is logged and left in the line.
        TOVUPFRemoveReduant(script.addr(), jobs.get(), 1, gateway_.get(), desc_.get());
        EXPECT_EQ(script.lines(), (Lines{c.expect}));
        if (c.log == nullptr) {
            EXPECT_EQ(CountLogs("", LOG_ERR), 0) << DumpLogs();
        } else {
            EXPECT_TRUE(HasLog(c.log, LOG_ERR)) << DumpLogs();
        }
    }
}

// Pruning changes the list line by line, unlike expansion, which accepts or rejects the whole
// section. The first line is already pruned when the second fails, and the third is never reached.
TEST_F(ScriptExpandTest, PruningStopsAtALineWithoutPath) {
    Chain jobs = Jobs(1);
    Script script({"s?a=${x 5}", "?a=${x 5}", "s?b=${x 5}"});
    TOVUPFRemoveReduant(script.addr(), jobs.get(), 1, gateway_.get(), desc_.get());
    EXPECT_EQ(script.lines(), (Lines{"s?a=", "?a=${x 5}", "s?b=${x 5}"}));
    EXPECT_TRUE(HasLog("append param error", LOG_ERR)) << DumpLogs();
}

// ---------------------------------------------------------------- batched scripts

TEST_F(ScriptExpandTest, BatchedScriptOver64Jobs) {
    constexpr int kJobs = 64;
    // This field supplies the value of ${pf_add_job_num} in the script, so it must match the
    // number of jobs built below.
    gRouterVar.nAddJobNum = kJobs;
    Chain jobs = Jobs(kJobs);
    Script script({"# all rules in one request",
                   "set.cgi?n=${pf_add_job_num}&rule${num1-last}=${sport}&to${num01-last}=${rport}"
                   "&en${numaa-last}=${on:off}&apply=1"});
    // The order matters: expansion writes the tags that pruning compares with the number of jobs.
    // Here every copy has a job, so pruning finds nothing to replace.
    TOVUPFExpandScript(script.addr(), jobs.get(), 1, desc_.get());
    TOVUPFRemoveReduant(script.addr(), jobs.get(), 1, gateway_.get(), desc_.get());
    ASSERT_EQ(script.lines().size(), 1u);

    // Each job's pass fills its own copies and passes the others on.
    std::string line = script.lines()[0];
    // The index must move along with the job, because a pass recognises its own copies by the tag.
    // Each result is the input of the next pass, and variables without a tag are filled by the
    // first one.
    int index = 1;
    for (const HashNode *job = jobs.get(); job != nullptr; job = job->pNext, ++index) {
        line = Fill(line, job, index, gateway_.get(), desc_.get());
    }

    std::string rules, to, en;
    for (int k = 1; k <= kJobs; ++k) {
        rules += "&rule" + std::to_string(k) + "=" + std::to_string(100 + k);
        // The counter started as 01, so numbers below ten are padded to two digits while the rule
        // counter, started as 1, is not.
        char number[8];
        std::snprintf(number, sizeof number, "%02d", k);
        to += std::string("&to") + number + "=" + std::to_string(200 + k);
        // Letters count in base 26 with "a" as the zero digit: aa..az, ba, bb, ...
        en += std::string("&en") + char('a' + (k - 1) / 26) + char('a' + (k - 1) % 26) + "=on";
    }
    EXPECT_EQ(line, "set.cgi?n=64" + rules + to + en + "&apply=1");
    // A variable still in the line would mean that some copy was never filled by its own job's
    // pass.
    EXPECT_EQ(line.find("${"), std::string::npos);
    EXPECT_EQ(CountLogs("", LOG_ERR), 0) << DumpLogs();
}

TEST_F(ScriptExpandTest, BatchedScriptWithFewerJobsThanCopies) {
    Chain jobs = Jobs(5);
    // There are eight copies for five jobs. Copies 6 to 8 have no pass of their own, so pruning
    // has to give them their defaults, 0 and off, before the line is filled.
    Script script({"set.cgi?rule${num1-8}=${sport:0}&en${num1-8}=${on:off}"});
    TOVUPFExpandScript(script.addr(), jobs.get(), 1, desc_.get());
    TOVUPFRemoveReduant(script.addr(), jobs.get(), 1, gateway_.get(), desc_.get());
    ASSERT_EQ(script.lines().size(), 1u);
    std::string line = script.lines()[0];
    int index = 1;
    // Five passes run, one per job, and put in the ports 101 to 105 and the word "on". They never
    // meet tags 6 to 8, which are already gone.
    for (const HashNode *job = jobs.get(); job != nullptr; job = job->pNext, ++index) {
        line = Fill(line, job, index, gateway_.get(), desc_.get());
    }
    EXPECT_EQ(line,
              "set.cgi?rule1=101&rule2=102&rule3=103&rule4=104&rule5=105&rule6=0&rule7=0&rule8=0"
              "&en1=on&en2=on&en3=on&en4=on&en5=on&en6=off&en7=off&en8=off");
}

TEST_F(ScriptExpandTest, LongLinesAndQueriesOfOnlySeparators) {
    Chain jobs = Jobs(3);
    std::string query;
    for (int i = 0; i < 20000; ++i) { query.append("p").append(std::to_string(i)).append("=").append(10, 'v').append("&&"); }
    Script script({"s?" + query + "r${num1-last}=${sport}", "s?&", "s?&&&${num1-2}"});
    TOVUPFExpandScript(script.addr(), jobs.get(), 1, desc_.get());
    Lines lines = script.lines();
    ASSERT_EQ(lines.size(), 3u);
    std::string expect = "s?";
    for (int i = 0; i < 20000; ++i) { expect.append("p").append(std::to_string(i)).append("=").append(10, 'v').append("&"); }
    EXPECT_EQ(lines[0], expect + "r1=${sport 1}&r2=${sport 2}&r3=${sport 3}");
    EXPECT_EQ(lines[1], "s?&");  // no counter: left as written
    EXPECT_EQ(lines[2], "s?1&2");

    TOVUPFRemoveReduant(script.addr(), jobs.get(), 1, gateway_.get(), desc_.get());
    EXPECT_EQ(script.lines(), (Lines{lines[0], "s?", "s?1&2"}));
}

}  // namespace
