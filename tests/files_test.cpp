// The library's files against other local users and planted files: the apply lock, the settings
// that hold stored passwords, the database's release links, the trees the database tools walk.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/syslog_capture.h"

namespace {

using tovutest::ReadFile;
using tovutest::WriteFile;

constexpr const char *kLock = tovu::paths::kLock;

// A process of the user nobody holding flock on the lock's path, as any local user can try;
// ready once it holds it (or has failed to open the file at all).
class NobodyHolds {
public:
    explicit NobodyHolds(const std::string &path) {
        unlink(kReady);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/usr/bin/flock",
                  "-x", "-n", path.c_str(), "/bin/sh", "-c", "echo > /tmp/nobody.ready; exec sleep 30",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && !tovutest::FileExists(kReady); ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                break;
            }
            usleep(10 * 1000);
        }
    }
    ~NobodyHolds() {
        kill(-pid_, SIGKILL);
        if (!exited_) { waitpid(pid_, nullptr, 0); }
    }
    bool Holds() const { return !exited_ && tovutest::FileExists(kReady); }

private:
    static constexpr const char *kReady = "/tmp/nobody.ready";
    pid_t pid_ = -1;
    bool exited_ = false;
};

mode_t ModeOf(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Any local user may try to hold the lock: on the file the library makes, no one but root can;
// a file earlier versions left (0644, or not root's) is replaced, never used, so its holder
// blocks nothing.
TEST(ApplyLock, NoOtherUserCanHoldIt) {
    chmod("/tmp", 01777);
    // The library makes the file when it is missing: private, so another user cannot open it.
    ASSERT_EQ(TOVUPFLockAcquire(0), 0);
    TOVUPFLockRelease();
    EXPECT_EQ(ModeOf(kLock) & 07777, 0600u);
    {
        NobodyHolds nobody(kLock);
        EXPECT_FALSE(nobody.Holds());
        EXPECT_EQ(TOVUPFLockAcquire(0), 0);
        TOVUPFLockRelease();
    }
    struct Left {
        const char *name;
        mode_t mode;
        bool nobodysFile;
    };
    for (const Left &left : {Left{"an earlier version's", 0644, false}, Left{"another user's", 0600, true}}) {
        SCOPED_TRACE(left.name);
        unlink(kLock);
        WriteFile(kLock, "", left.mode);
        chmod(kLock, left.mode);
        if (left.nobodysFile) { ASSERT_EQ(chown(kLock, 65534, 65534), 0); }
        struct stat before {};
        ASSERT_EQ(stat(kLock, &before), 0);
        NobodyHolds nobody(kLock);
        ASSERT_TRUE(nobody.Holds());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(TOVUPFLockAcquire(5), 0) << tovutest::DumpLogs();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        struct stat after {};
        ASSERT_EQ(stat(kLock, &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(after.st_uid, 0u);
        // The fresh file is the lock: another taker finds it held.
        EXPECT_EQ(tovutest::Run({"/usr/bin/flock", "-n", "-E", "3", kLock, "/bin/true"}), 3);
        TOVUPFLockRelease();
        EXPECT_TRUE(tovutest::HasLog("replaced the lock file", LOG_NOTICE)) << tovutest::DumpLogs();
    }
}

// Something at the lock's path that is not a plain file is refused at once with what it is:
// never "another apply is running", never followed.
TEST(ApplyLock, WhatIsNoLockFileIsRefusedWithTheRealCause) {
    struct Case {
        const char *name;
        void (*plant)();
        const char *cause;
    };
    const Case cases[] = {
        {"link to a file", [] { ASSERT_EQ(symlink("/etc/hostname", kLock), 0); }, "is a symbolic link"},
        {"dangling link", [] { ASSERT_EQ(symlink("/nowhere/lock", kLock), 0); }, "is a symbolic link"},
        {"folder", [] { ASSERT_EQ(mkdir(kLock, 0755), 0); }, "is a folder"},
        {"fifo", [] { ASSERT_EQ(mkfifo(kLock, 0600), 0); }, "is a FIFO"},
    };
    const std::string hostname = ReadFile("/etc/hostname");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kLock);
        rmdir(kLock);
        c.plant();
        tovutest::ClearLogs();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(TOVUPFLockAcquire(5), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_TRUE(tovutest::HasLog(c.cause)) << tovutest::DumpLogs();
        EXPECT_FALSE(tovutest::HasLog("another apply")) << tovutest::DumpLogs();
    }
    EXPECT_EQ(ReadFile("/etc/hostname"), hostname);
    EXPECT_FALSE(tovutest::FileExists("/nowhere/lock"));

    // pfctl says so too.
    unlink(kLock);
    ASSERT_EQ(mkdir(kLock, 0755) == 0 || errno == EEXIST, true);
    std::string out;
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "rules", "add", "--sport", "99", "--proto", "tcp", "--ip", "192.168.1.20"},
                            &out),
              1);
    EXPECT_NE(out.find("is a folder, not a plain lock file"), std::string::npos) << out;
}

}  // namespace

namespace {

// router.conf holds the stored passwords: it and its copy are root's alone, whatever mode an
// earlier version left; the folder keeps its mode and rule.conf stays readable.
TEST(SettingsFiles, RouterSettingsAndTheirCopyAreRootsAlone) {
    const std::string conf = tovu::paths::kRouterConf;
    rmdir(tovu::paths::kConfDir);
    unlink(conf.c_str());
    std::string out;
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "router", "set", "192.168.1.1", "--method", "upnp"}, &out), 0) << out;
    EXPECT_EQ(ModeOf(conf) & 07777, 0600u);
    chmod(conf.c_str(), 0644);  // as earlier versions wrote it
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "router", "set", "192.168.1.1", "--method", "natpmp"}, &out), 0) << out;
    EXPECT_EQ(ModeOf(conf) & 07777, 0600u);
    EXPECT_EQ(ModeOf(conf + ".bak") & 07777, 0600u);
    EXPECT_NE(ReadFile(conf + ".bak").find("method=upnp"), std::string::npos);

    HashNode *list = nullptr;
    ASSERT_GE(TOVUPFConfGet(&list, conf.c_str(), 0, 0, nullptr), 0);
    chmod(conf.c_str(), 0644);
    ASSERT_EQ(TOVUGwRouterConfSet(list), 0);
    TOVUPFConfFree(list);
    EXPECT_EQ(ModeOf(conf) & 07777, 0600u);

    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "rules", "add", "--sport", "99", "--proto", "tcp", "--ip", "192.168.1.20",
                             "--router", "192.168.1.1"},
                            &out),
              0)
        << out;
    EXPECT_EQ(ModeOf(tovu::paths::kRuleConf) & 07777, 0644u);
    EXPECT_EQ(ModeOf(tovu::paths::kConfDir) & 07777, 0644u);
}

}  // namespace

namespace {

// The database tools walk the trees they are given without following a link: a link to itself,
// two links naming each other and one that leads nowhere neither crash them nor lead them
// round; "/" and pseudo-file systems are refused with a clean error.
TEST(OddTrees, DatabaseToolsNeverFollowALinkNorCrash) {
    namespace fs = std::filesystem;
    const std::string tree = "/var/tmp/tree";
    fs::remove_all(tree);
    fs::copy(TOVU_SOURCE_DIR "/data/routerdb", tree, fs::copy_options::recursive);
    ASSERT_EQ(symlink("self", (tree + "/self").c_str()), 0);
    ASSERT_EQ(symlink("b", (tree + "/a").c_str()), 0);
    ASSERT_EQ(symlink("a", (tree + "/b").c_str()), 0);
    ASSERT_EQ(symlink(".", (tree + "/samplenet/here").c_str()), 0);
    ASSERT_EQ(symlink("/nowhere", (tree + "/samplenet/dangling").c_str()), 0);
    ASSERT_EQ(symlink("/proc", (tree + "/samplenet/proc").c_str()), 0);
    std::string out;
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "db", "check", tree}, &out), 0) << out;
    EXPECT_NE(out.find("4 models checked, no problems"), std::string::npos) << out;
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "db", "install", tree}, &out), 0) << out;
    EXPECT_TRUE(tovutest::FileExists("/var/lib/portforward/routerdb/samplenet/basic100/1.0/router.des"));

    // A link in place of a model's file: refused by both, by name.
    const std::string des = tree + "/samplenet/basic100/1.0/router.des";
    fs::remove(des);
    ASSERT_EQ(symlink("router.des", des.c_str()), 0);
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "db", "check", tree}, &out), 1) << out;
    EXPECT_NE(out.find(des + ": not a plain file"), std::string::npos) << out;
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "db", "install", tree}, &out), 1) << out;
    EXPECT_NE(out.find(des + " is not a regular file"), std::string::npos) << out;

    // A helper script a module runs, as a link: db check says what install will do, unread.
    fs::remove(des);
    fs::copy_file(TOVU_SOURCE_DIR "/data/routerdb/samplenet/basic100/1.0/router.des", des);
    const std::string helper = tree + "/samplenet/session400/1.0/count_rows.sh";
    fs::remove(helper);
    ASSERT_EQ(symlink("/etc/shadow", helper.c_str()), 0);
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "db", "check", tree}, &out), 1) << out;
    EXPECT_NE(out.find("helper script \"count_rows.sh\" is not a plain file (a link or a device): db install refuses it"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("4 models checked, 1 problem"), std::string::npos) << out;
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "db", "install", tree}, &out), 1) << out;
    EXPECT_NE(out.find(helper + " is not a regular file"), std::string::npos) << out;

    struct Refusal {
        const char *dir, *reason;
    };
    for (const Refusal &r : {Refusal{"/", "is the root of the file system"}, Refusal{"/proc", "proc file system"},
                             Refusal{"/sys/kernel", "sysfs file system"}, Refusal{"/var/tmp/tree/self", "is not a folder"}}) {
        for (const char *verb : {"check", "install"}) {
            SCOPED_TRACE(std::string(verb) + " " + r.dir);
            int rc = tovutest::Run({PFCTL_PATH, "db", verb, r.dir}, &out);
            EXPECT_TRUE(rc == 1 || rc == 2) << rc << out;  // a refusal, not an abort
            EXPECT_NE(out.find(r.reason), std::string::npos) << out;
        }
    }
}

}  // namespace

namespace {

// A brand folder named with a line break is refused by pfctl db install; one an earlier version
// let in is listed on one line, escaped.
TEST(OddTrees, ModelNamesWithControlBytes) {
    namespace fs = std::filesystem;
    const std::string tree = "/var/tmp/names";
    fs::remove_all(tree);
    fs::create_directories(tree + "/Evil\nBrand");
    fs::copy(TOVU_SOURCE_DIR "/data/routerdb/samplenet/basic100", tree + "/Evil\nBrand/basic100",
             fs::copy_options::recursive);
    std::string out;
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "db", "install", tree}, &out), 1) << out;
    EXPECT_NE(out.find("Evil\\x0aBrand/basic100/1.0 does not lie in a BRAND/MODEL/VERSION folder of plain names"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists("/var/lib/portforward/routerdb/Evil\nBrand"));

    ASSERT_EQ(tovutest::InstallSampleDatabase(), "");
    fs::copy(TOVU_BUILD_DIR "/routerdb/samplenet", "/var/lib/portforward/routerdb/Evil\nBrand",
             fs::copy_options::recursive);
    ASSERT_EQ(tovutest::Run({PFCTL_PATH, "models"}, &out), 0) << out;
    EXPECT_NE(out.find("Evil\\x0aBrand: basic100"), std::string::npos) << out;
    EXPECT_EQ(out.find("\nBrand"), std::string::npos) << out;
}

}  // namespace
