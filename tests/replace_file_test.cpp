// The one atomic writer: a file is replaced whole with exactly the mode asked for, never through
// a link planted at its temporary name, and a failure leaves the old file and nothing else.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "lib/internal/replace_file.h"
#include "lib/internal/text.h"
#include "lib/internal/workfile.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

const std::string kDir = "/var/tmp/replace";
const std::string kFile = kDir + "/settings.conf";

class ReplaceFile : public testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(kDir);
        tovutest::WriteFile(kFile, "old\n", 0644);
    }
    static std::set<std::string> Names() {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(kDir)) { names.insert(e.path().filename().string()); }
        return names;
    }
};

// The caller's umask narrows nothing and widens nothing.
TEST_F(ReplaceFile, WholeContentWithExactlyTheMode) {
    for (mode_t mode : {0600, 0644, 0755}) {
        mode_t old = umask(077);
        ASSERT_TRUE(tovu::ReplaceFile(kFile, std::string("new\0text", 8), mode)) << std::strerror(errno);
        umask(old);
        EXPECT_EQ(tovutest::ReadFile(kFile), std::string("new\0text", 8));
        struct stat st {};
        ASSERT_EQ(stat(kFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(Names(), std::set<std::string>{"settings.conf"});
    }
}

TEST_F(ReplaceFile, APlantedLinkAtTheTemporaryNameIsNotWrittenThrough) {
    const std::string victim = "/var/tmp/victim";
    tovutest::WriteFile(victim, "victim\n", 0644);
    ASSERT_EQ(symlink(victim.c_str(), tovu::TempPathFor(kFile).c_str()), 0);
    ASSERT_TRUE(tovu::ReplaceFile(kFile, "new\n", 0600));
    EXPECT_EQ(tovutest::ReadFile(victim), "victim\n");
    EXPECT_EQ(tovutest::ReadFile(kFile), "new\n");
    EXPECT_EQ(Names(), std::set<std::string>{"settings.conf"});
}

// A rename that cannot be made (a folder holds the name) keeps what was there, and the new file
// does not stay behind.
TEST_F(ReplaceFile, AFailureLeavesTheOldFileAndNoLeftover) {
    const std::string taken = kDir + "/taken";
    fs::create_directories(taken + "/inside");
    errno = 0;
    EXPECT_FALSE(tovu::ReplaceFile(taken, "new\n", 0644));
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(fs::is_directory(taken + "/inside"));
    EXPECT_EQ(Names(), (std::set<std::string>{"settings.conf", "taken"}));
    EXPECT_FALSE(tovu::ReplaceFile(kDir + "/no/such/folder/file", "new\n", 0644));
    EXPECT_EQ(tovutest::ReadFile(kFile), "old\n");
}

// An answer's work file is emptied where it stands only when it is ours alone, with the mode
// asked for; whatever else holds the name is replaced, and what it pointed at is never touched.
TEST(EmptyWorkFile, EmptiesOnlyAFileOfOursAloneElseReplacesIt) {
    const std::string path = "/var/tmp/answer";
    const std::string other = "/var/tmp/answer-link";
    struct Case {
        const char *what;
        void (*plant)(const std::string &path, const std::string &other);
        bool kept;  // the same file, emptied
    } const cases[] = {
        {"our own file", [](const std::string &p, const std::string &) { tovutest::WriteFile(p, "old page\n", 0600); }, true},
        {"a second name to it", [](const std::string &p, const std::string &o) {
             tovutest::WriteFile(o, "old page\n", 0600);
             ASSERT_EQ(link(o.c_str(), p.c_str()), 0);
         }, false},
        {"another mode", [](const std::string &p, const std::string &) { tovutest::WriteFile(p, "old page\n", 0644); }, false},
        {"a FIFO", [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
        {"a link", [](const std::string &p, const std::string &o) {
             tovutest::WriteFile(o, "old page\n", 0600);
             ASSERT_EQ(symlink(o.c_str(), p.c_str()), 0);
         }, false},
    };
    for (const Case &c : cases) {
        fs::remove(path);
        fs::remove(other);
        c.plant(path, other);
        struct stat before {};
        lstat(path.c_str(), &before);

        int fd = tovu::EmptyWorkFile(path.c_str());

        ASSERT_GE(fd, 0) << c.what;
        ASSERT_EQ(write(fd, "new\n", 4), 4);
        close(fd);
        struct stat after {};
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, c.kept) << c.what;
        EXPECT_TRUE(S_ISREG(after.st_mode)) << c.what;
        EXPECT_EQ(after.st_mode & 07777, 0600u) << c.what;
        EXPECT_EQ(after.st_nlink, 1u) << c.what;
        EXPECT_EQ(tovutest::ReadFile(path), "new\n") << c.what;
        if (fs::exists(other)) { EXPECT_EQ(tovutest::ReadFile(other), "old page\n") << c.what; }
    }
}

}  // namespace
