// Rule-to-job translation: how a rule is cut into jobs that the router's two pages take.
#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <string_view>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "support/jobplan_nodes.h"
#include "support/syslog_capture.h"

using tovutest::BuildChain;
using tovutest::Chain;
using tovutest::JobView;
using tovutest::Keys;
using tovutest::Section;
using tovutest::ViewJobs;

namespace {

// Names of the jobs the translation creates, one for each of the router's two pages. The name
// tells which page takes the job, not what its lists hold: a port page that also accepts ranges
// gets "100-110" under kPort, and a range page that accepts single ports gets "80" under kRange.
// The expected lists below pair such a name with the source and router ports of one job.
const char *const kPort = "PF add port";
const char *const kRange = "PF add range";

// Builds the description section of the port page. A case that leaves out this section or the next
// one describes a router without that page, which is how the tests force ranges or ports onto the
// page that remains.
Section PortPage(Keys keys) { return {"PF port page", std::move(keys)}; }
Section RangePage(Keys keys) { return {"PF range page", std::move(keys)}; }

// Builds a rule as a chain of one node. The port lists go in as given, with no check, so a case
// can pass empty items or reversed ranges. The extra keys follow the three fixed ones.
Chain Rule(const std::string &sPort, const std::string &rPort, Keys extra = {}) {
    Keys keys = {{"enabled", "1"}, {"s_port", sPort}, {"r_port", rPort}};
    keys.insert(keys.end(), extra.begin(), extra.end());
    return BuildChain({{"1", keys}});
}

// Error messages in the order logged, without the "file:line " prefix.
std::vector<std::string> ErrorMessages() {
    std::vector<std::string> out;
    for (const auto &line : tovutest::CapturedLogs()) {
        // Only LOG_ERR lines count. A test that compares the whole result therefore also fails on
        // an error it did not expect, while messages of other priorities do not disturb it.
        if (line.priority == LOG_ERR) { out.emplace_back(tovutest::MessageOf(line)); }
    }
    return out;
}

// True when every expected message was logged, in this order (other lines may come between).
bool LoggedInOrder(const std::vector<std::string> &expected) {
    std::vector<std::string> logged = ErrorMessages();
    // Index of the next message still to be found, which is also the number found so far.
    std::size_t at = 0;
    for (const std::string &line : logged) {
        // A logged line may contain more than the expected text, and it satisfies at most one
        // message. With A and B expected and A, x, B logged, the index goes 1, 1, 2 and the result
        // is true; with B, A logged it stops at 1. The size check comes first because the index is
        // past the end once the last message is found.
        if (at < expected.size() && line.find(expected[at]) != std::string::npos) { ++at; }
    }
    return at == expected.size();
}

// One successful translation: the page sections, the two port lists of the rule and the jobs
// expected from them, in order. The label also becomes part of the test's name, so it has to be
// unique in the table and hold only characters that GoogleTest accepts there.
struct TranslationCase {
    const char *label;
    std::vector<Section> desc;
    std::string sPort;
    std::string rPort;
    std::vector<JobView> jobs;
};

// GoogleTest finds this overload through the type's namespace and prints the label where it would
// otherwise dump the bytes of the struct.
void PrintTo(const TranslationCase &c, std::ostream *os) { *os << c.label; }

class Translation : public testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, MakesTheJobsThePagesTake) {
    const TranslationCase &c = GetParam();
    Chain desc = BuildChain(c.desc);
    Chain rule = Rule(c.sPort, c.rPort);
    HashNode *jobs = nullptr;
    EXPECT_EQ(TOVUPFRuleToJobList(desc.get(), rule.get(), &jobs), 0) << tovutest::DumpLogs();
    Chain owned(jobs);
    EXPECT_EQ(ViewJobs(jobs), c.jobs);
    EXPECT_STREQ(tovu::Value(rule.get(), "s_port"), c.sPort.c_str());
    EXPECT_STREQ(tovu::Value(rule.get(), "r_port"), c.rPort.c_str());
    EXPECT_EQ(ErrorMessages(), std::vector<std::string>{});
}

// Two one-character items around it fill a 1023-character list exactly.
const std::string kWide(1021, 'x');

// Source and router items are paired by position after empty ones are dropped: ",80,,443," with
// "180,,543" gives 80 to 180 and 443 to 543. The shorter list ends the pairing. A range that no
// page takes is expanded, so 100-102 with 200-202 becomes three jobs, and a single router port 200
// serves as the start of the same count. Without a mix page, each change between ports and ranges
// starts a new job, which keeps the rule's order. With one range per job, "80,100-110,200-210" is
// cut before the second range.
INSTANTIATE_TEST_SUITE_P(
    JobPlan, Translation,
    testing::Values(
        TranslationCase{"MultiPortPageAndSingleRangePage",
                        {PortPage({{"support port", "multi"}}), RangePage({{"support range", "single"}})},
                        "80,443,100-110,200-210",
                        "180,543,100-110,300-310",
                        {{kPort, "80,443", "180,543"}, {kRange, "100-110", "100-110"}, {kRange, "200-210", "300-310"}}},
        TranslationCase{"SinglePortPageExpandsRanges",
                        {PortPage({{"support port", "single"}})},
                        "80,100-102",
                        "80,200-202",
                        {{kPort, "80", "80"}, {kPort, "100", "200"}, {kPort, "101", "201"}, {kPort, "102", "202"}}},
        TranslationCase{"SinglePortPageSplitsPortLists",
                        {PortPage({{"support port", "single"}})},
                        "80,81",
                        "80,81",
                        {{kPort, "80", "80"}, {kPort, "81", "81"}}},
        TranslationCase{"WidestPageWritesItsOwnDelimiters",
                        {PortPage({{"support port", "multi"},
                                   {"support range", "multi"},
                                   {"support mix port and range", "yes"},
                                   {"token delimiter", ";"},
                                   {"range delimiter", ":"}})},
                        "80,100-110",
                        "180,200-210",
                        {{kPort, "80;100:110", "180;200:210"}}},
        TranslationCase{"RangeDelimiterDashKeepsDash",
                        {PortPage({{"support port", "single"}, {"support range", "single"}, {"range delimiter", "-"}})},
                        "100-110",
                        "200-210",
                        {{kPort, "100-110", "200-210"}}},
        TranslationCase{"EmptyRangeDelimiterKeepsDash",
                        {PortPage({{"support port", "single"}}),
                         RangePage({{"support range", "single"}, {"range delimiter", ""}})},
                        "100-110",
                        "200-210",
                        {{kRange, "100-110", "200-210"}}},
        TranslationCase{"RouterRangeKeptWhenSourceHasNone",
                        {PortPage({{"support port", "single"}, {"range delimiter", ":"}})},
                        "80",
                        "800-810",
                        {{kPort, "80", "800-810"}}},
        TranslationCase{"OnlyRangePageTakesSinglePort",
                        {PortPage({{"support range", "multi"}}), RangePage({{"support port", "single"}})},
                        "80",
                        "80",
                        {{kRange, "80", "80"}}},
        TranslationCase{"SurplusSourceItemsIgnored",
                        {PortPage({{"support port", "multi"}})},
                        "80,443",
                        "180",
                        {{kPort, "80", "180"}}},
        TranslationCase{"SurplusRouterItemsIgnored",
                        {PortPage({{"support port", "multi"}})},
                        "80",
                        "180,543",
                        {{kPort, "80", "180"}}},
        TranslationCase{"EmptyItemsDropped",
                        {PortPage({{"support port", "multi"}})},
                        ",80,,443,",
                        "180,,543",
                        {{kPort, "80,443", "180,543"}}},
        TranslationCase{"ReversedRangeExpandsToNothing",
                        {PortPage({{"support port", "single"}})},
                        "80,110-100",
                        "80,210-200",
                        {{kPort, "80", "80"}}},
        TranslationCase{"ExpansionCountsFromRouterSinglePort",
                        {PortPage({{"support port", "single"}})},
                        "100-102",
                        "200",
                        {{kPort, "100", "200"}, {kPort, "101", "201"}, {kPort, "102", "202"}}},
        TranslationCase{"PortsAndRangesAlternateWithoutMixPage",
                        {PortPage({{"support port", "multi"}}), RangePage({{"support range", "multi"}})},
                        "100-110,80,200-210,443",
                        "1100-1110,1080,1200-1210,1443",
                        {{kRange, "100-110", "1100-1110"},
                         {kPort, "80", "1080"},
                         {kRange, "200-210", "1200-1210"},
                         {kPort, "443", "1443"}}},
        TranslationCase{"SinglePagesSplitEveryItem",
                        {PortPage({{"support port", "single"}}), RangePage({{"support range", "single"}})},
                        "80,81,100-110,200-210",
                        "80,81,100-110,200-210",
                        {{kPort, "80", "80"}, {kPort, "81", "81"}, {kRange, "100-110", "100-110"},
                         {kRange, "200-210", "200-210"}}},
        TranslationCase{"MixPageTakesOneRangePerJob",
                        {PortPage({{"support port", "multi"},
                                   {"support range", "single"},
                                   {"support mix port and range", "yes"}})},
                        "80,100-110,200-210",
                        "8080,1100-1110,1200-1210",
                        {{kPort, "80,100-110", "8080,1100-1110"}, {kPort, "200-210", "1200-1210"}}},
        TranslationCase{"DelimiterConversionFillsTheBufferExactly",
                        {PortPage({{"support port", "multi"}, {"token delimiter", kWide}})},
                        "1,2",
                        "3,4",
                        {{kPort, "1" + kWide + "2", "3" + kWide + "4"}}}),
    [](const testing::TestParamInfo<TranslationCase> &p) { return std::string(p.param.label); });

TEST(JobPlan, RefusesMissingArguments) {
    Chain desc = BuildChain({PortPage({{"support port", "multi"}})});
    Chain rule = Rule("80", "80");
    Chain bare = BuildChain({{"1", {}}});
    // The node is meant to have no hash at all, which differs from an empty one. The hash that
    // BuildChain made is freed first, because nothing would point to it after the next line.
    TLIBCSzHashFree(bare->pHash);
    bare->pHash = nullptr;
    HashNode *jobs = nullptr;
    EXPECT_EQ(TOVUPFRuleToJobList(nullptr, rule.get(), &jobs), -1);
    // The same bare node serves as description here and as rule two lines below, so a node without
    // a hash is refused in either place just like a null pointer.
    EXPECT_EQ(TOVUPFRuleToJobList(bare.get(), rule.get(), &jobs), -1);
    EXPECT_EQ(TOVUPFRuleToJobList(desc.get(), nullptr, &jobs), -1);
    EXPECT_EQ(TOVUPFRuleToJobList(desc.get(), bare.get(), &jobs), -1);
    EXPECT_EQ(TOVUPFRuleToJobList(desc.get(), rule.get(), nullptr), -1);
    EXPECT_EQ(jobs, nullptr);
    // One message for each of the five calls. A call that got past the argument check and failed
    // later would return -1 as well, but would leave this count short.
    EXPECT_EQ(tovutest::CountLogs("BAD parameter", LOG_ERR), 5);
}

// One rule that must be refused as a whole. The rule is given as keys and not as two strings, so
// that a case can leave out s_port or r_port entirely, which Rule() cannot express.
struct BadRuleCase {
    const char *label;
    std::vector<Section> desc;
    Keys rule;
    std::vector<std::string> messages;  // exact, in order
};

void PrintTo(const BadRuleCase &c, std::ostream *os) { *os << c.label; }

class BadRule : public testing::TestWithParam<BadRuleCase> {};

// Checks that a rule with bad input adds nothing to the list, even when good items come before the
// bad one. A job that fits no page is different: jobs made before it stay, as
// JobThatFitsNoPageKeepsEarlierJobs shows.
TEST_P(BadRule, FailsWithoutAnyJob) {
    const BadRuleCase &c = GetParam();
    Chain desc = BuildChain(c.desc);
    Chain rule = BuildChain({{"1", c.rule}});
    HashNode *jobs = nullptr;
    EXPECT_EQ(TOVUPFRuleToJobList(desc.get(), rule.get(), &jobs), -1);
    Chain owned(jobs);
    EXPECT_EQ(jobs, nullptr);
    // The whole list is compared, so an additional error message fails the case just as a missing
    // one does.
    EXPECT_EQ(ErrorMessages(), c.messages);
}

// A page that takes single ports only. Ranges must be expanded for it, which is what makes the
// translation read and check their bounds.
const std::vector<Section> kSinglePorts = {PortPage({{"support port", "single"}})};

std::string LongList() {
    std::string list = "1000";
    for (int p = 1001; list.size() <= 1023; ++p) { list.append(",").append(std::to_string(p)); }
    return list;
}

// Expanded ports must stay within 1 to 65535 on both sides. Source range 1-10 with router port
// 65530 is refused because its tenth port would be 65539, although both values are valid by
// themselves. The length cases pass a list of 1024 characters on one side and "80" on the other,
// so each side is shown to be checked on its own.
INSTANTIATE_TEST_SUITE_P(
    JobPlan, BadRule,
    testing::Values(
        BadRuleCase{"NoSourcePorts", kSinglePorts, {{"r_port", "80"}},
                    {"failed to get source port", "check split type error"}},
        BadRuleCase{"NoRouterPorts", kSinglePorts, {{"s_port", "80"}}, {"cannot get port number"}},
        BadRuleCase{"PagesDeclareNothing",
                    {{"global", {{"router type", "web"}}}, PortPage({{"token delimiter", ";"}})},
                    {{"s_port", "80"}, {"r_port", "80"}},
                    {"invalid router port type", "check split type error"}},
        BadRuleCase{"EmptySourceList", kSinglePorts, {{"s_port", ""}, {"r_port", "80"}}, {"invalid port format"}},
        BadRuleCase{"SourceOnlyCommas", kSinglePorts, {{"s_port", ",,,"}, {"r_port", "80"}}, {"invalid port format"}},
        BadRuleCase{"RouterOnlyCommas", kSinglePorts, {{"s_port", "80"}, {"r_port", ",,"}}, {"invalid port format"}},
        BadRuleCase{"SourceLongerThanAJobHolds", kSinglePorts, {{"s_port", LongList()}, {"r_port", "80"}},
                    {"port list too long, s_port length=1024, r_port length=2, limit=1023"}},
        BadRuleCase{"RouterLongerThanAJobHolds", kSinglePorts, {{"s_port", "80"}, {"r_port", LongList()}},
                    {"port list too long, s_port length=2, r_port length=1024, limit=1023"}},
        // A bad range to expand must not leave the good items before it applied.
        BadRuleCase{"UnreadableRange", kSinglePorts, {{"s_port", "80,abc-90"}, {"r_port", "80,90"}},
                    {"invalid port range, szPortSrc=abc-90, szPortRouter=90"}},
        BadRuleCase{"RangeWithoutEnd", kSinglePorts, {{"s_port", "80,100-"}, {"r_port", "80,100-"}},
                    {"invalid port range, szPortSrc=100-, szPortRouter=100-"}},
        BadRuleCase{"RangeFromPortZero", kSinglePorts, {{"s_port", "0-10"}, {"r_port", "0-10"}},
                    {"invalid port range, szPortSrc=0-10, szPortRouter=0-10"}},
        BadRuleCase{"RangePastLastPort", kSinglePorts, {{"s_port", "65530-99999999999"}, {"r_port", "1-5"}},
                    {"invalid port range, szPortSrc=65530-99999999999, szPortRouter=1-5"}},
        BadRuleCase{"RouterPortsRunPastLastPort", kSinglePorts, {{"s_port", "1-10"}, {"r_port", "65530"}},
                    {"invalid port range, szPortSrc=1-10, szPortRouter=65530"}},
        BadRuleCase{"UnreadableRouterPort", kSinglePorts, {{"s_port", "1-10"}, {"r_port", "x"}},
                    {"invalid port range, szPortSrc=1-10, szPortRouter=x"}},
        BadRuleCase{"NoPageTakesIt",
                    {PortPage({{"support range", "multi"}})},
                    {{"s_port", "80"}, {"r_port", "80"}},
                    {"cannot determine op, szPortSrc=80, szPortRouter=80, PortTypeRule=0x1, PortPagePortType=0x20, "
                     "RangePagePortType=0x0",
                     "add job to job list failed"}}),
    [](const testing::TestParamInfo<BadRuleCase> &p) { return std::string(p.param.label); });

TEST(JobPlan, PortListOfExactly1023CharactersFits) {
    // Cuts the last digit off the 1024 characters, so the list ends with 120 in place of 1204 and
    // sits exactly at the limit.
    std::string list = LongList().substr(0, 1023);
    // A trailing comma would make an empty last item. The translation drops such items, and the
    // job could then no longer equal the input.
    ASSERT_NE(list.back(), ',');
    Chain desc = BuildChain({PortPage({{"support port", "multi"}})});
    Chain rule = Rule(list, list);
    HashNode *jobs = nullptr;
    ASSERT_EQ(TOVUPFRuleToJobList(desc.get(), rule.get(), &jobs), 0) << tovutest::DumpLogs();
    Chain owned(jobs);
    EXPECT_EQ(ViewJobs(jobs), (std::vector<JobView>{{kPort, list, list}}));
}

TEST(JobPlan, JobThatFitsNoPageKeepsEarlierJobs) {
    // This page takes ranges but neither single ports nor a mix of both. The range therefore
    // becomes a job of its own, and port 80 then needs a second job that no page accepts.
    Chain desc = BuildChain({PortPage({{"support range", "multi"}})});
    Chain rule = Rule("100-110,80", "1100-1110,8080");
    HashNode *jobs = nullptr;
    EXPECT_EQ(TOVUPFRuleToJobList(desc.get(), rule.get(), &jobs), -1);
    // A return of -1 does not mean that the list is empty. The caller still owns the jobs made
    // before the failure and has to release them.
    Chain owned(jobs);
    EXPECT_EQ(ViewJobs(jobs), (std::vector<JobView>{{kPort, "100-110", "1100-1110"}}));
    EXPECT_TRUE(LoggedInOrder({"cannot determine op, szPortSrc=80, szPortRouter=8080, PortTypeRule=0x1, "
                               "PortPagePortType=0x20, RangePagePortType=0x0",
                               "add job to job list failed"}))
        << tovutest::DumpLogs();
}

TEST(JobPlan, DelimiterThatDoesNotFitFailsTheJob) {
    struct Case {
        const char *delimiterKey;
        std::string delimiter;
        const char *sPort;
        const char *rPort;
        const char *message;
    };
    // Each case replaces one character by a long delimiter and passes the limit of 1023. "80,443"
    // grows to 5 + 1020 = 1025 and "100-110" to 6 + 1020 = 1026. With kWide, "1,2" becomes 2 +
    // 1021 = 1023 and fits, while "10000,20000" becomes 10 + 1021 = 1031.
    const Case cases[] = {
        {"token delimiter", std::string(1020, ';'), "80,443", "80,443", "change token delimiter failed"},
        // The source list fits; only the router list overflows.
        {"token delimiter", kWide, "1,2", "10000,20000", "change token delimiter failed"},
        {"range delimiter", std::string(1020, ':'), "100-110", "100-110", "change range delimiter failed"},
    };
    for (const Case &c : cases) {
        // Two cases expect the same message, so the router list is added to tell them apart in the
        // output.
        SCOPED_TRACE(c.message + std::string(" for ") + c.rPort);
        // The cases share one test and end with the same error. Without clearing, a line logged by
        // an earlier case could satisfy the check of a later one.
        tovutest::ClearLogs();
        // Accepts ports, ranges and a mix, so each rule stays a single job and the delimiter is
        // the only thing left that can make it fail.
        Chain desc = BuildChain({PortPage({{"support port", "multi"},
                                           {"support range", "multi"},
                                           {"support mix port and range", "yes"},
                                           {c.delimiterKey, c.delimiter}})});
        Chain rule = Rule(c.sPort, c.rPort);
        HashNode *jobs = nullptr;
        EXPECT_EQ(TOVUPFRuleToJobList(desc.get(), rule.get(), &jobs), -1);
        Chain owned(jobs);
        EXPECT_EQ(jobs, nullptr);
        EXPECT_TRUE(LoggedInOrder({c.message, "add job to job list failed"})) << tovutest::DumpLogs();
    }
}

TEST(JobPlan, JobsCarryEveryKeyOfTheRule) {
    const Keys extra = {{"s_ip", "192.168.1.20"},
                        {"r_ip", "192.168.1.1"},
                        {"protocol name", "tcp"},
                        {"comment", "web server"}};
    Chain desc = BuildChain({PortPage({{"support port", "single"}})});
    Chain rule = Rule("80,100-101", "8080,200-201", extra);
    HashNode *jobs = nullptr;
    ASSERT_EQ(TOVUPFRuleToJobList(desc.get(), rule.get(), &jobs), 0) << tovutest::DumpLogs();
    Chain owned(jobs);
    ASSERT_EQ(ViewJobs(jobs), (std::vector<JobView>{{kPort, "80", "8080"}, {kPort, "100", "200"},
                                                    {kPort, "101", "201"}}));
    for (const HashNode *job = jobs; job != nullptr; job = job->pNext) {
        ASSERT_NE(job->pHash, rule->pHash);
        EXPECT_EQ(job->pHash->nItem, rule->pHash->nItem);
        EXPECT_STREQ(tovu::Value(job, "enabled"), "1");
        for (const auto &[key, value] : extra) { EXPECT_STREQ(tovu::Value(job, key.c_str()), value.c_str()) << key; }
    }
    EXPECT_STREQ(tovu::Value(rule.get(), "s_port"), "80,100-101");
    EXPECT_STREQ(tovu::Value(rule.get(), "r_port"), "8080,200-201");
}

TEST(JobPlan, AppendsAfterTheJobsAlreadyListed) {
    Chain desc = BuildChain({PortPage({{"support port", "single"}})});
    Chain first = Rule("80,81", "80,81");
    Chain second = Rule("90", "9090");
    HashNode *jobs = TOVUPFHashNodeNew(nullptr, "login");
    ASSERT_NE(jobs, nullptr);
    Chain owned(jobs);
    ASSERT_EQ(TOVUPFRuleToJobList(desc.get(), first.get(), &jobs), 0);
    ASSERT_EQ(TOVUPFRuleToJobList(desc.get(), second.get(), &jobs), 0);
    // A node appended by other means in between: the next rule's jobs still go after it.
    ASSERT_EQ(TOVUPFHashNodeAppend(&jobs, TOVUPFHashNodeNew(nullptr, "logout")), 0);
    ASSERT_EQ(TOVUPFRuleToJobList(desc.get(), first.get(), &jobs), 0);
    EXPECT_EQ(jobs, owned.get());
    EXPECT_EQ(ViewJobs(jobs), (std::vector<JobView>{{"login", "<none>", "<none>"},
                                                    {kPort, "80", "80"},
                                                    {kPort, "81", "81"},
                                                    {kPort, "90", "9090"},
                                                    {"logout", "<none>", "<none>"},
                                                    {kPort, "80", "80"},
                                                    {kPort, "81", "81"}}));
}

TEST(JobPlan, ExpandsAThousandPortRangeInOrder) {
    Chain desc = BuildChain({PortPage({{"support port", "single"}})});
    Chain rule = Rule("1-1000", "20001-21000");
    HashNode *jobs = nullptr;
    ASSERT_EQ(TOVUPFRuleToJobList(desc.get(), rule.get(), &jobs), 0);
    Chain owned(jobs);
    std::vector<JobView> expected;
    // The router port is always 20000 above the source port: 1 goes to 20001 and 1000 to 21000.
    // Comparing whole vectors checks the order and the count as well as the pairs.
    for (int p = 1; p <= 1000; ++p) { expected.push_back({kPort, std::to_string(p), std::to_string(20000 + p)}); }
    EXPECT_EQ(ViewJobs(jobs), expected);
}

}  // namespace
