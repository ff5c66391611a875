// Library set-up and tear-down, the module result table, the run state and the progress file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/syslog_capture.h"

using tovutest::FileExists;
using tovutest::HasLog;
using tovutest::ReadFile;
using tovutest::WriteFile;

namespace {

constexpr const char *kProgress = tovu::paths::kProgress;
constexpr const char *kOutput = tovu::paths::kOutput;
constexpr const char *kWebPage = tovu::paths::kWebPage;

// Leaves the process-wide state as a fresh process has it, so the tests also pass when the
// binary runs them all in one process.
class FrameTest : public testing::Test {
protected:
    // Also runs after a failed assertion. The tests set totals in gRouterVar by hand, so these are
    // cleared here as well.
    void TearDown() override {
        TOVUPFFree();
        TOVUPFInitRouterVar(&gRouterVar);
    }
};

TEST_F(FrameTest, ProgressLinesFollowJobNameAndCount) {
    struct Case {
        const char *job;
        int done;
        const char *appended;
    };
    // Job names match in any letter case but must be complete: a trailing space is enough to write
    // nothing. The count is not held to the total, so 7 of 4 is written as it is, while 0 and
    // negative counts write nothing.
    const Case cases[] = {
        {"PF add range", 3, "add=3/10\n"},
        {"PF add port", 1, "add=1/10\n"},
        {"pf DELETE Port", 2, "del=2/4\n"},
        {"PF delete range", 7, "del=7/4\n"},
        {"login", 5, ""},
        {"PF add port ", 5, ""},
        {nullptr, 3, ""},
        {"PF add port", 0, ""},
        {"PF delete port", -1, ""},
    };
    TOVUPFInit();
    gRouterVar.nAddTotal = 10;
    gRouterVar.nDelTotal = 4;
    for (const Case &c : cases) {
        // Lines pile up over the cases, so each one is compared with the content just before its
        // own call.
        std::string before = ReadFile(kProgress);
        TOVUPFReportProgress(c.job, c.done);
        EXPECT_EQ(ReadFile(kProgress), before + c.appended) << (c.job ? c.job : "(null)") << " " << c.done;
    }
}

TEST_F(FrameTest, ProgressWithoutInitWritesNothing) {
    // The total is set, so the missing set-up is what keeps the file from appearing.
    gRouterVar.nAddTotal = 2;
    TOVUPFReportProgress("PF add port", 1);
    EXPECT_FALSE(FileExists(kProgress));
}

TEST_F(FrameTest, EarlierRunLinesStayInFront) {
    // The earlier run is another process that never called TOVUPFFree.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        TOVUPFInit();
        gRouterVar.nDelTotal = 2;
        TOVUPFReportProgress("PF delete port", 2);
        // _exit flushes no stdio buffers and runs no exit handlers, so the line can be in the file
        // only if the report call itself got it there.
        _exit(0);
    }
    int status = 0;
    // The parent must wait, or it might read the file before the child has written its line.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(ReadFile(kProgress), "del=2/2\n");

    TOVUPFInit();
    gRouterVar.nAddTotal = 5;
    TOVUPFReportProgress("PF add port", 1);
    EXPECT_EQ(ReadFile(kProgress), "del=2/2\nadd=1/5\n");

    // Setting up again without tearing down keeps appending to the same file.
    TOVUPFInit();
    // The total is not set again; the 5 in the expected line shows that a second set-up leaves
    // gRouterVar alone.
    TOVUPFReportProgress("PF add port", 2);
    EXPECT_EQ(ReadFile(kProgress), "del=2/2\nadd=1/5\nadd=2/5\n");
}

TEST_F(FrameTest, PlantedProgressFileIsNeverWrittenThrough) {
    struct Case {
        const char *what;
        // An ASSERT that fails in here returns from the lambda only, and the loop body goes on.
        void (*plant)();
    };
    const Case cases[] = {
        {"symlink", [] { ASSERT_EQ(symlink("/etc/victim", kProgress), 0); }},
        {"hard link", [] { ASSERT_EQ(link("/tmp/victim", kProgress), 0); }},
        {"foreign owner",
         [] {
             WriteFile(kProgress, "add=9/9\n", 0666);
             // Giving a file to another user needs root rights.
             ASSERT_EQ(chown(kProgress, 4321, 4321), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("/etc/victim", "keep\n", 0666);
        WriteFile("/tmp/victim", "keep\n", 0666);
        // Comes after the victims are written, since a hard link needs an existing target, and
        // before set-up, which has to find the planted file.
        c.plant();
        TOVUPFInit();
        gRouterVar.nAddTotal = 3;
        TOVUPFReportProgress("PF add port", 1);
        EXPECT_EQ(ReadFile("/etc/victim"), "keep\n");
        EXPECT_EQ(ReadFile("/tmp/victim"), "keep\n");
        struct stat st {};
        // lstat looks at the name itself; stat would follow a symlink and report its target.
        ASSERT_EQ(lstat(kProgress, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
        // The planted "add=9/9" must be gone too: content from a foreign file is not carried over
        // as an earlier run's lines are.
        EXPECT_EQ(ReadFile(kProgress), "add=1/3\n");
        TOVUPFFree();
        // The name has to be free again, or the next case could not create its link there.
        EXPECT_FALSE(FileExists(kProgress));
        EXPECT_EQ(ReadFile("/etc/victim"), "keep\n");
        unlink("/tmp/victim");
    }
}

TEST_F(FrameTest, UnopenableProgressFileLeavesTheRestWorking) {
    // A non-empty directory can be neither opened for writing nor removed.
    WriteFile(std::string(kProgress) + "/inside", "x");
    TOVUPFInit();
    EXPECT_TRUE(HasLog("lib/frame.cpp:", LOG_ERR)) << tovutest::DumpLogs();
    EXPECT_TRUE(HasLog("open progress status failed", LOG_ERR));
    // Set-up carries on past the failed open and still creates the table.
    EXPECT_NE(pgCustomizeOpResult, nullptr);
    gRouterVar.nAddTotal = 1;
    TOVUPFReportProgress("PF add port", 1);
    EXPECT_EQ(ReadFile(std::string(kProgress) + "/inside"), "x");
}

TEST_F(FrameTest, FreeRemovesWorkFilesAndReportsOutputRemoval) {
    struct Case {
        bool init;
        bool outputPresent;
        int result;
    };
    // The result depends on the output file alone: 0 when it was there to remove, -1 when it was
    // not, with or without set-up.
    const Case cases[] = {{true, true, 0}, {true, false, -1}, {false, true, 0}, {false, false, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "init " << c.init << " output " << c.outputPresent);
        if (c.init) { TOVUPFInit(); }
        WriteFile(kProgress, "add=1/1\n");
        WriteFile(kWebPage, "<html/>");
        if (c.outputPresent) { WriteFile(kOutput, "answer"); }
        EXPECT_EQ(TOVUPFFree(), c.result);
        EXPECT_FALSE(FileExists(kProgress));
        EXPECT_FALSE(FileExists(kOutput));
        EXPECT_FALSE(FileExists(kWebPage));
        EXPECT_EQ(pgCustomizeOpResult, nullptr);
    }
    // Free after free, and init after free, both work.
    EXPECT_EQ(TOVUPFFree(), -1);
    TOVUPFInit();
    EXPECT_NE(pgCustomizeOpResult, nullptr);
    EXPECT_TRUE(FileExists(kProgress));
}

TEST_F(FrameTest, ModuleInitKeepsAnExistingTable) {
    ASSERT_EQ(TOVUPFModuleInit(), 0);
    ASSERT_NE(pgCustomizeOpResult, nullptr);
    PSZHASH first = pgCustomizeOpResult;
    ASSERT_EQ(TLIBCSzHashSetValue(&pgCustomizeOpResult, "${tovu_custom_token}", "abc"), 0);
    EXPECT_EQ(TOVUPFModuleInit(), 0);
    // The pointer was taken before the value was stored, so neither the insertion nor the second
    // call may replace the table.
    EXPECT_EQ(pgCustomizeOpResult, first);
    EXPECT_STREQ(TLIBCSzHashGetValue(pgCustomizeOpResult, "${tovu_custom_token}"), "abc");

    WriteFile(kWebPage, "<html/>");
    EXPECT_EQ(TOVUPFModuleFree(), 0);
    EXPECT_EQ(pgCustomizeOpResult, nullptr);
    EXPECT_FALSE(FileExists(kWebPage));
    // Unlike TOVUPFFree, this returns 0 even when there is nothing left to release.
    EXPECT_EQ(TOVUPFModuleFree(), 0);
}

TEST_F(FrameTest, InitRouterVarClearsEveryByte) {
    RouterVar var;
    // Fills padding bytes too, and memcmp below compares them, so clearing member by member could
    // fail here.
    std::memset(&var, 0xA5, sizeof var);
    TOVUPFInitRouterVar(&var);
    RouterVar zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&var, &zero, sizeof var), 0);

    TOVUPFInitRouterVar(nullptr);
    EXPECT_TRUE(HasLog("BAD parameter", LOG_ERR)) << tovutest::DumpLogs();
}

}  // namespace
