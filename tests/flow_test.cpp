// Flow lines (conditional skip, pause) and the page fetch behind them.
#include <gtest/gtest.h>

#include <syslog.h>

#include <chrono>
#include <string>

#include <tovu/portforward.h>

#include "support/files.h"
#include "support/jobplan_nodes.h"
#include "support/syslog_capture.h"

namespace {

// Passes flow lines as text to the library and checks the number that comes back: lines to skip, 0
// after a pause, or -1 for a line that cannot be parsed. Conditional lines are also checked for
// silence in the log, and sleep lines against a clock. The page fetch is driven only into failures
// that come before a request can be made, with a file planted beforehand to show that an older
// page survives.
TEST(FlowIfGreaterThan, LinesToSkip) {
    // The third number comes back unless the first is strictly greater than the second: 5 against
    // 3 gives 0, while 3 against 3 gives 2. A negative count is passed on unchanged.
    const std::pair<const char *, int> cases[] = {
        {"tovu_if_greater_than(5,3,2)", 0},
        {"tovu_if_greater_than(3,3,2)", 2},
        {"tovu_if_greater_than(2,3,2)", 2},
        {"tovu_if_greater_than( 2 ,\t3 , 4 )", 4},
        {"tovu_if_greater_than( 5 , 3 , 4 )", 0},
        {"tovu_if_greater_than(-4,-5,1)", 0},
        {"tovu_if_greater_than(1,3,0)", 0},
        {"tovu_if_greater_than(1,3,-2)", -2},
        {"tovu_if_greater_than(12abc,3x,7)", 0},  // numbers end at the first non-digit
        {"tovu_if_greater_than(abc,1,3)", 3},     // no digits: 0
        {"tovu_if_greater_than(1,2,3,ignored)", 3},
    };
    for (const auto &[line, want] : cases) {
        EXPECT_EQ(TOVUPFModuleFlowIfGreaterThan(line), want) << line;
    }
    EXPECT_TRUE(tovutest::CapturedLogs().empty()) << tovutest::DumpLogs();
}

TEST(FlowIfGreaterThan, MalformedLinesFail) {
    // A missing or empty third parameter, or a missing bracket, is an error, unlike a parameter
    // without digits, which counts as 0.
    for (const char *line : {"tovu_if_greater_than(7,3)", "tovu_if_greater_than(7,3,)", "tovu_if_greater_than(7,3,2",
                             "tovu_if_greater_than()"}) {
        tovutest::ClearLogs();
        EXPECT_EQ(TOVUPFModuleFlowIfGreaterThan(line), -1) << line;
        EXPECT_TRUE(tovutest::HasLog("Get parameter failed", LOG_ERR)) << line;
    }
    EXPECT_EQ(TOVUPFModuleFlowIfGreaterThan(nullptr), -1);
    EXPECT_TRUE(tovutest::HasLog("Bad parameter", LOG_ERR));
}

TEST(FlowSleep, PausesOnlyForPositiveSeconds) {
    // A steady clock cannot be moved by a change of system time.
    auto start = std::chrono::steady_clock::now();
    for (const char *line : {"tovu_sleep(0)", "tovu_sleep(-3)", "tovu_sleep(abc)", "tovu_sleep( 0 ,9)"}) {
        EXPECT_EQ(TOVUPFModuleFlowSleep(line), 0) << line;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(TOVUPFModuleFlowSleep("tovu_sleep( 1 )"), 0);
    // Only a lower bound, because a busy machine may wake the process later.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(FlowSleep, MalformedLinesFail) {
    for (const char *line : {"tovu_sleep()", "tovu_sleep(1", "tovu_sleep"}) {
        EXPECT_EQ(TOVUPFModuleFlowSleep(line), -1) << line;
    }
    // The log is not cleared between lines, so this asks for exactly one message from each.
    EXPECT_EQ(tovutest::CountLogs("Get parameter failed", LOG_ERR), 3);
    EXPECT_EQ(TOVUPFModuleFlowSleep(nullptr), -1);
    EXPECT_TRUE(tovutest::HasLog("Bad parameter", LOG_ERR));
}

TEST(WebPageGet, UnconvertibleRequestLeavesThePageFile) {
    // Known content makes it visible if a failed call empties or replaces the file.
    tovutest::WriteFile("/tmp/pfWebPageGet", "earlier page");
    tovutest::Chain gateway = tovutest::BuildChain({{"127.0.0.1", {}}});
    tovutest::Chain desc = tovutest::BuildChain({{"global", {}}, {"PF port page", {{"submit post", "yes"}}}});
    // A POST request line without an address cannot become a command.
    EXPECT_EQ(TOVUPFModuleWebPageGet("?a=1", gateway.get(), desc.get(), "PF add port"), -1);
    EXPECT_TRUE(tovutest::HasLog("convert url failed", LOG_ERR)) << tovutest::DumpLogs();
    EXPECT_EQ(tovutest::ReadFile("/tmp/pfWebPageGet"), "earlier page");

    tovutest::ClearLogs();
    EXPECT_EQ(TOVUPFModuleWebPageGet("/x", nullptr, desc.get(), "login"), -1);
    EXPECT_EQ(TOVUPFModuleWebPageGet("/x", gateway.get(), desc.get(), nullptr), -1);
    // One message for the missing gateway and one for the missing job name.
    EXPECT_EQ(tovutest::CountLogs("Bad parameter", LOG_ERR), 2);
}

}  // namespace
