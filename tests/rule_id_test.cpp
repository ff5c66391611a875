// Rule numbering per job kind: numeric and letter ids.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstring>
#include <string>

#include <tovu/portforward.h>

#include "support/jobplan_nodes.h"
#include "support/syslog_capture.h"

using tovutest::BuildChain;
using tovutest::Chain;
using tovutest::DumpLogs;

namespace {

// The counters live in the global gRouterVar, which the tests change both through calls and
// directly. Initialising it before each test puts them back to zero, so no test depends on which
// ran before it.
class RuleId : public testing::Test {
protected:
    void SetUp() override { TOVUPFInitRouterVar(&gRouterVar); }

    // The buffer is filled first because the call returns 0 even when there is no id to give;
    // "untouched" coming back is how a test sees that nothing was written.
    static std::string Current(const char *job, const HashNode *desc) {
        char buffer[64];
        std::strcpy(buffer, "untouched");
        EXPECT_EQ(TOVUPFGetCurrentRuleId(job, desc, buffer, sizeof buffer), 0) << job;
        return buffer;
    }
};

// An id is the page's start value plus the counter of that job kind. Add and delete read the same
// start but count apart: two port adds give 1 + 2 = 3 while port delete stays at 1. Reading an id
// does not advance it; only TOVVUPFAddRuleId does.
TEST_F(RuleId, NumbersRiseSeparatelyPerJobKind) {
    Chain desc = BuildChain({{"PF port page", {{"rule id start", "1"}}}, {"PF range page", {{"rule id start", "20"}}}});
    EXPECT_EQ(Current("PF add port", desc.get()), "1");
    TOVVUPFAddRuleId("PF add port");
    TOVVUPFAddRuleId("pf ADD port");
    EXPECT_EQ(Current("PF add port", desc.get()), "3");
    EXPECT_EQ(Current("PF delete port", desc.get()), "1");
    EXPECT_EQ(Current("PF add range", desc.get()), "20");
    TOVVUPFAddRuleId("PF delete range");
    EXPECT_EQ(Current("PF delete range", desc.get()), "21");
    EXPECT_EQ(Current("PF add range", desc.get()), "20");
    EXPECT_EQ(gRouterVar.nAddPortId, 2);
    EXPECT_EQ(gRouterVar.nDelRangeId, 1);
}

// A start that begins with a number, after optional space and sign, is read as one and the rest
// dropped: "10abc" + 3 gives "13". Otherwise the counter is added to the last character's code
// with no carry, so "z" + 1 gives "{" and "id-" + 2 gives "id/".
TEST_F(RuleId, StartValues) {
    const struct {
        const char *start;
        int counter;
        const char *expected;
    } cases[] = {
        {"a", 0, "a"},         {"a", 2, "c"},       {"rule_a", 1, "rule_b"}, {"z", 1, "{"},
        {"10abc", 3, "13"},    {" 7", 1, "8"},      {"-3", 5, "2"},          {"+4", 0, "4"},
        {"id-", 2, "id/"},     {"x", -1, "w"},      {"\xff", 1, ""},  // the code wraps modulo 256
    };
    for (const auto &c : cases) {
        Chain desc = BuildChain({{"PF range page", {{"rule id start", c.start}}}});
        gRouterVar.nAddRangeId = c.counter;
        EXPECT_EQ(Current("PF add range", desc.get()), c.expected) << c.start << " + " << c.counter;
        // The raised letter must be written to the caller's buffer only. Changing the
        // description's own string would shift every later id.
        EXPECT_STREQ(tovu::Value(desc.get(), "rule id start"), c.start);
    }
}

// Login gets no id even though "global" holds a start value: only the port and range jobs are
// numbered.
TEST_F(RuleId, NoIdLeavesTheBufferAlone) {
    Chain desc = BuildChain({{"PF port page", {{"rule id start", ""}}}, {"global", {{"rule id start", "5"}}}});
    EXPECT_EQ(Current("login", desc.get()), "untouched");
    EXPECT_EQ(Current("upload", desc.get()), "untouched");
    EXPECT_EQ(Current("PF add port", desc.get()), "untouched");   // empty value
    EXPECT_EQ(Current("PF add range", desc.get()), "untouched");  // no such page
    EXPECT_TRUE(tovutest::CapturedLogs().empty()) << DumpLogs();
}

TEST_F(RuleId, CutsToTheBufferAndRefusesBadArguments) {
    Chain desc = BuildChain({{"PF port page", {{"rule id start", "1000"}}}, {"PF range page", {{"rule id start", "rule_a"}}}});
    gRouterVar.nAddRangeId = 1;
    char small[4];
    // Filling with X makes a missing terminator show up, since the cut text must still end inside
    // the four bytes.
    std::memset(small, 'X', sizeof small);
    ASSERT_EQ(TOVUPFGetCurrentRuleId("PF add port", desc.get(), small, sizeof small), 0);
    EXPECT_STREQ(small, "100");
    ASSERT_EQ(TOVUPFGetCurrentRuleId("PF add range", desc.get(), small, sizeof small), 0);
    // The cut comes after the counting: "rule_a" becomes "rule_b" and then "rul". Counting on the
    // cut text would give "rum".
    EXPECT_STREQ(small, "rul");
    char exact[7];
    ASSERT_EQ(TOVUPFGetCurrentRuleId("PF add range", desc.get(), exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "rule_b");

    char buffer[16] = "kept";
    EXPECT_EQ(TOVUPFGetCurrentRuleId("PF add port", desc.get(), nullptr, 16), -1);
    EXPECT_EQ(TOVUPFGetCurrentRuleId("PF add port", desc.get(), buffer, 0), -1);
    EXPECT_EQ(TOVUPFGetCurrentRuleId("PF add port", nullptr, buffer, 16), -1);
    EXPECT_EQ(TOVUPFGetCurrentRuleId(nullptr, desc.get(), buffer, 16), -1);
    EXPECT_STREQ(buffer, "kept");
    EXPECT_EQ(tovutest::CountLogs("Bad parameter", LOG_ERR), 4) << DumpLogs();
}

TEST_F(RuleId, AddChangesOnlyTheJobsCounter) {
    TOVVUPFAddRuleId("pf add RANGE");
    EXPECT_EQ(gRouterVar.nAddRangeId, 1);
    // The copy is made byte for byte so that memcmp can compare the whole structure, padding
    // included, and catch a change to any field.
    RouterVar before;
    std::memcpy(&before, &gRouterVar, sizeof before);
    TOVVUPFAddRuleId("login");
    // The trailing space makes this a different name, so no counter moves.
    TOVVUPFAddRuleId("PF add range ");
    TOVVUPFAddRuleId(nullptr);
    EXPECT_EQ(std::memcmp(&before, &gRouterVar, sizeof before), 0);
    TOVVUPFAddRuleId("PF delete port");
    EXPECT_EQ(gRouterVar.nDelPortId, 1);
    EXPECT_EQ(gRouterVar.nAddPortId, 0);
}

}  // namespace
