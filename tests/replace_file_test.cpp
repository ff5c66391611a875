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

}  // namespace
