// The script engine keeps a few counters for the life of the process (entry comments, page
// limits); they start at 0 only in a fresh process. A test binary run by hand executes every
// test in one process, so tests that rely on fresh counters run their body in a forked child,
// and no test advances those counters in the parent.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace tovutest {

// Runs body in a child process; its failures are printed by the child and fail the test here.
template <typename Body>
void InFreshProcess(Body body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        std::fflush(nullptr);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's failures are shown above";
}

}  // namespace tovutest
