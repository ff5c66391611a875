// The boundary of the exported functions: what escapes a body becomes the failure result and
// one error line at the caller's place.
#include <gtest/gtest.h>

#include <syslog.h>

#include <new>
#include <stdexcept>
#include <string>

#include "lib/internal/guard.h"
#include "support/syslog_capture.h"

using tovutest::CapturedLogs;
using tovutest::CountLogs;
using tovutest::DumpLogs;

namespace {

TEST(BoundaryGuard, PassesTheBodysResultThrough) {
    EXPECT_EQ(tovu::Guard(-1, "out of memory", [] { return 7; }), 7);
    EXPECT_TRUE(CapturedLogs().empty()) << DumpLogs();
}

TEST(BoundaryGuard, EscapingExceptionsBecomeTheFailureWithOneLine) {
    EXPECT_EQ(tovu::Guard(-1, "malloc failed", []() -> int { throw std::bad_alloc(); }), -1);
    EXPECT_EQ(tovu::Guard<const char *>(nullptr, "unused", []() -> const char * { throw std::runtime_error("torn"); }),
              nullptr);
    int ran = 0;
    tovu::GuardVoid("push list failed", [&] {
        ++ran;
        throw 42;
    });
    EXPECT_EQ(ran, 1);

    ASSERT_EQ(CapturedLogs().size(), 3u) << DumpLogs();
    // Each line names this file, as the library's own lines name theirs.
    EXPECT_EQ(CountLogs("tests/guard_test.cpp:", LOG_ERR), 3) << DumpLogs();
    EXPECT_EQ(CountLogs(" malloc failed", LOG_ERR), 1);
    EXPECT_EQ(CountLogs(" torn", LOG_ERR), 1);
    EXPECT_EQ(CountLogs(" push list failed", LOG_ERR), 0) << "only std::bad_alloc takes the out-of-memory text";
    EXPECT_EQ(CountLogs(" unexpected error", LOG_ERR), 1);
}

}  // namespace
