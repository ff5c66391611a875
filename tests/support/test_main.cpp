// Test entry point: every test binary enters its sandbox before running tests, except when
// CTest only lists the tests at build time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "sandbox/sandbox.h"
#include "support/syslog_capture.h"

namespace {

class FreshState : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override {
        tovutest::ResetFixedPaths();
        tovutest::ClearLogs();
    }
};

}  // namespace

int main(int argc, char **argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) { listing = true; }
    }
    if (!listing && !tovutest::EnterSandbox()) {
        std::fprintf(stderr, "cannot enter the test sandbox (needs root or user namespaces)\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshState);
    return RUN_ALL_TESTS();
}
