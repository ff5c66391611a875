// Installing model folders by hand into the live router database: a new release made from the
// live one, checked whole, and swapped in with the update's one rename.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/db_publish.h"
#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/syslog_capture.h"

using namespace tovutest;
namespace fs = std::filesystem;

namespace {

const std::string kDb = tovu::paths::kDbDir;
const std::string kIn = "/var/tmp/in";  // what the administrator installs

const char kDesc[] = "[router]\ndefault user=admin\n[PF port page]\nmax rule=4\n";
const char kScript[] = "[login]\nhttp://${router_ip}/login\n[logout]\nhttp://${router_ip}/logout\n";

// A model version in the database's form below root.
void WriteModel(const std::string &root, const std::string &path, const std::string &tag = "") {
    WriteEnciphered(root + "/" + path + "/router.des", kDesc + tag);
    WriteEnciphered(root + "/" + path + "/router.tov", kScript + tag);
}

// A database that an update before this one left lying in place.
void InstallOld(int version) {
    WriteModel(kDb + "/routerdb", "Old/M1/1.0");
    WriteFile(kDb + "/routerdb/Old/M1/generic", "version=1.0\n");
    WriteFile(kDb + "/routerdb_version", "version=" + std::to_string(version) + "\n");
}

// What readers will see once what lies below kIn is laid over the view before.
std::map<std::string, std::string> Over(std::map<std::string, std::string> view) {
    for (const auto &[path, content] : Snapshot(kIn)) { view[kDb + "/routerdb" + path.substr(kIn.size())] = content; }
    return view;
}

int Install() { return TOVUPFRouterDBInstallModels(kIn.c_str(), 0); }

class DbInstall : public testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(kIn);
        fs::remove_all(kDb);
    }
};

}  // namespace

TEST_F(DbInstall, AddsAndReplacesModelsBesideTheLiveOnesInOneSwap) {
    InstallOld(3);
    WriteModel(kIn, "Acme/R9/2.0");
    WriteFile(kIn + "/Acme/R9/2.0/probe.sh", "#!/bin/sh\n", 0750);
    auto expected = Over(DatabaseView());
    expected[kDb + "/routerdb/Acme/R9/generic"] = "version=2.0\n";

    ASSERT_EQ(Install(), 0) << DumpLogs();
    EXPECT_EQ(DatabaseView(), expected);
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 3);
    EXPECT_TRUE(fs::is_symlink(kDb + "/routerdb")) << "readers go through the release links";
    struct stat st {};
    ASSERT_EQ(stat((kDb + "/routerdb/Acme/R9/2.0/probe.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "a helper run as a program stays runnable";

    // Again, with the version folder changed and a generic of its own: the folder is replaced
    // whole, the other models and an earlier helper's mode are kept.
    fs::remove_all(kIn);
    WriteModel(kIn, "Acme/R9/2.0", "[x]\n");
    WriteModel(kIn, "Old/M1/1.1");
    WriteFile(kIn + "/Acme/R9/generic", "version=2.0\nnote=mine\n");
    expected.erase(kDb + "/routerdb/Acme/R9/2.0/probe.sh");
    expected = Over(expected);
    ASSERT_EQ(Install(), 0) << DumpLogs();
    EXPECT_EQ(DatabaseView(), expected);
    EXPECT_EQ(ModelsThatFailToLoad(), "");
    EXPECT_LE(ReleaseCount(), 2);  // the live release and at most the one it replaced
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
}

TEST_F(DbInstall, OnAMachineWithoutDatabaseItBecomesVersionZero) {
    WriteModel(kIn, "Acme/R9/2.0");
    ASSERT_EQ(Install(), 0) << DumpLogs();
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 0);
    EXPECT_EQ(ModelsThatFailToLoad(), "");
    EXPECT_EQ(ReadFile(kDb + "/routerdb/Acme/R9/generic"), "version=2.0\n");
}

namespace {

struct Refused {
    const char *name;
    void (*arrange)();
    const char *reason;
};
void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

class DbInstallRefused : public DbInstall, public testing::WithParamInterface<Refused> {};

}  // namespace

TEST_P(DbInstallRefused, LeavesTheLiveDatabaseByteIdentical) {
    InstallOld(3);
    // Installed through the swap once, so that refusals meet the release layout too.
    WriteModel(kIn, "Acme/R9/2.0");
    ASSERT_EQ(Install(), 0) << DumpLogs();
    fs::remove_all(kIn);
    WriteModel(kIn, "Acme/R9/3.0");
    GetParam().arrange();
    auto before = Snapshot(kDb);
    ClearLogs();

    EXPECT_EQ(Install(), -1);
    EXPECT_TRUE(HasLog(GetParam().reason, LOG_ERR)) << DumpLogs();
    EXPECT_EQ(Snapshot(kDb), before);
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbInstallRefused,
    testing::Values(
        Refused{"ModelThatDoesNotLoad", [] { WriteFile(kIn + "/Acme/R9/3.0/router.tov", std::string("\x01\x02", 2)); },
                "refusing the install: the model Acme/R9/3.0 does not load"},
        Refused{"MissingScript", [] { fs::remove(kIn + "/Acme/R9/3.0/router.tov"); }, "3.0 has no router.tov"},
        Refused{"LinkOut", [] { fs::create_symlink("/etc/shadow", kIn + "/Acme/R9/3.0/helper.sh"); },
                "helper.sh is not a regular file"},
        Refused{"LinkedVersionFolder", [] { fs::create_symlink("/etc", kIn + "/Acme/R9/4.0"); },
                "4.0 is neither a version folder nor the model's generic"},
        Refused{"FifoInVersion", [] { mkfifo((kIn + "/Acme/R9/3.0/pipe").c_str(), 0644); }, "pipe is not a regular file"},
        Refused{"StrayFileBesideBrands", [] { WriteFile(kIn + "/README", "x\n"); }, "README is not a brand folder"},
        Refused{"HiddenModel", [] { WriteModel(kIn, "Acme/.R9/1.0"); }, ".R9 is not a model folder"},
        // A name is printed into every listing of the models: no line break, no escape in it.
        Refused{"BrandWithANewline", [] { WriteModel(kIn, "Evil\nBrand/M1/1.0"); },
                "Evil\\x0aBrand is not a brand folder"},
        Refused{"ModelWithAnEscape", [] { WriteModel(kIn, "Acme/R\x1b[2J/1.0"); }, "R\\x1b[2J is not a model folder"},
        Refused{"VersionWithAControlByte", [] { WriteModel(kIn, "Acme/R9/1.\x7f"); },
                "1.\\x7f is neither a version folder"},
        Refused{"GenericOfNoModel", [] { WriteFile(kIn + "/Other/X1/generic", "version=1.0\n"); },
                "no model Other/X1 for generic"},
        Refused{"NothingToInstall", [] { fs::remove_all(kIn + "/Acme/R9/3.0"); }, "holds no BRAND/MODEL/VERSION folder"}),
    [](const testing::TestParamInfo<Refused> &param) { return std::string(param.param.name); });

TEST_F(DbInstall, WaitsForTheLockAndGivesUp) {
    SetDefaultsValue("routerdb_lock_wait", "1");
    InstallOld(3);
    WriteModel(kIn, "Acme/R9/2.0");
    auto before = Snapshot(kDb);
    pid_t holder = HoldLockElsewhere();
    EXPECT_EQ(Install(), -1);
    EXPECT_TRUE(HasLog("router database install not started: the lock is held", LOG_ERR)) << DumpLogs();
    EXPECT_EQ(Snapshot(kDb), before);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(Install(), 0) << DumpLogs();
}

TEST_F(DbInstall, RefusesABadArgument) {
    EXPECT_EQ(TOVUPFRouterDBInstallModels(nullptr, 0), -1);
    WriteModel(kIn, "Acme/R9/2.0");
    EXPECT_EQ(TOVUPFRouterDBInstallModels(kIn.c_str(), 0x1), -1);
    EXPECT_EQ(TOVUPFRouterDBInstallModels("/var/tmp/nowhere", 0), -1);
    EXPECT_FALSE(FileExists(kDb + "/routerdb"));
}

namespace {

// The files of one version folder of the live release, as a single open of the folder sees them:
// that pins one release, so a folder changed in place would show here. Nothing when the release
// stopped being the live one while it was read (it is then being removed, and no reader that
// comes now finds it).
std::optional<std::map<std::string, std::string>> PinnedFolder(const std::string &dir) {
    std::map<std::string, std::string> files;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) { return files; }
    DIR *d = fdopendir(dup(fd));
    for (dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") { continue; }
        int f = openat(fd, name.c_str(), O_RDONLY | O_CLOEXEC);
        std::string content;
        char buf[4096];
        ssize_t n = 0;
        while (f >= 0 && (n = read(f, buf, sizeof buf)) > 0) { content.append(buf, static_cast<std::size_t>(n)); }
        if (f >= 0) { close(f); }
        files[name] = content;
    }
    if (d != nullptr) { closedir(d); }
    struct stat pinned {};
    struct stat live {};
    bool same = fstat(fd, &pinned) == 0 && stat(dir.c_str(), &live) == 0 && pinned.st_ino == live.st_ino &&
                pinned.st_dev == live.st_dev;
    close(fd);
    if (!same) { return std::nullopt; }
    return files;
}

}  // namespace

TEST_F(DbInstall, ReadersSeeTheOldModelOrTheNewOneNeverHalf) {
    const std::string model = "Acme/R9/2.0";
    WriteModel(kIn, model);
    ASSERT_EQ(Install(), 0) << DumpLogs();
    // The next install's folder holds a file more and other contents.
    const auto first = Snapshot(kIn + "/" + model);
    WriteModel(kIn, model, "[extra]\n");
    WriteFile(kIn + "/" + model + "/helper.php", std::string(30000, 'h'));
    const auto second = Snapshot(kIn + "/" + model);
    auto named = [&](const std::map<std::string, std::string> &snap) {
        std::map<std::string, std::string> byName;
        for (const auto &[path, content] : snap) { byName[fs::path(path).filename()] = content; }
        return byName;
    };
    const std::set<std::map<std::string, std::string>> whole = {named(first), named(second)};

    // Rounds the reader has finished, so that each install begins only once no read that began
    // before the previous swap is still going: a replaced release is kept until the next swap,
    // not longer.
    auto *rounds = static_cast<std::atomic<int> *>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(rounds, MAP_FAILED);
    new (rounds) std::atomic<int>(0);
    pid_t reader = fork();
    if (reader == 0) {
        const std::string dir = kDb + "/routerdb/" + model;
        int bad = 0;
        for (; !FileExists("/tmp/stop") && bad == 0; ++*rounds) {
            auto seen = PinnedFolder(dir);
            if (seen && whole.count(*seen) == 0) { bad = 1; }
            HashNode *desc = nullptr;
            ListNode *script = nullptr;
            if (TOVUPFConfGet(&desc, (dir + "/router.des").c_str(), 1, 1, nullptr) < 0 ||
                RouterDBLoad((dir + "/router.tov").c_str(), &script, 1) != 0) {
                bad = 2;
            }
            TOVUPFConfFree(desc);
            TOVURouterScriptFree(script);
        }
        if (bad != 0) {
            WriteFile("/tmp/reader.log", DumpLogs());
            rounds->store(1 << 30);  // no install waits for a reader that has stopped
        }
        _exit(bad);
    }
    // The reader stops however this test ends.
    struct Stop {
        pid_t pid;
        int status = -1;
        ~Stop() { Now(); }
        void Now() {
            if (pid < 0) { return; }
            WriteFile("/tmp/stop", "");
            waitpid(pid, &status, 0);
            pid = -1;
        }
    } stop{reader};
    for (int i = 0; i < 30; ++i) {
        // Back and forth between the two folders.
        fs::remove_all(kIn);
        if (i % 2 == 0) {
            WriteModel(kIn, model);
        } else {
            WriteModel(kIn, model, "[extra]\n");
            WriteFile(kIn + "/" + model + "/helper.php", std::string(30000, 'h'));
        }
        int seen = rounds->load();
        for (int wait = 0; rounds->load() < seen + 2 && wait < 5000; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(rounds->load(), seen + 2) << "the reader is stuck";
        ASSERT_EQ(Install(), 0) << DumpLogs();
        if (rounds->load() >= 1 << 30) { break; }
    }
    stop.Now();
    ASSERT_TRUE(WIFEXITED(stop.status));
    EXPECT_EQ(WEXITSTATUS(stop.status), 0) << "1: a folder mixing two installs, 2: a model that did not load\n"
                                           << ReadFile("/tmp/reader.log");
}

// Kills at moments spread over whole installs: readers see the old release or the new one,
// every model loads, and the next install cleans up after the killed ones.
TEST_F(DbInstall, KilledAtAnyMomentLeavesOneWholeRelease) {
    InstallOld(3);
    // Enough files that the copy and the model loads take a while.
    for (int i = 0; i < 40; ++i) {
        std::string dir = "Bulk/B" + std::to_string(i) + "/1.0";
        WriteModel(kDb + "/routerdb", dir);
        WriteFile(kDb + "/routerdb/" + dir + "/helper.php", std::string(20000, 'p'));
    }
    KillRounds seen = KillAtSpreadMoments(
        30, std::chrono::microseconds(500),
        [](int i) {
            fs::remove_all(kIn);
            WriteModel(kIn, "Acme/R9/2.0", "[round]\nn=" + std::to_string(i) + "\n");
            auto after = Over(DatabaseView());
            after[kDb + "/routerdb/Acme/R9/generic"] = "version=2.0\n";
            return after;
        },
        [] {
            pid_t pid = fork();
            if (pid == 0) { _exit(Install() == 0 ? 0 : 1); }
            return pid;
        },
        [](pid_t pid) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        });
    EXPECT_GT(seen.sawOld, 0);
    EXPECT_GT(seen.sawNew, 0);
    fs::remove_all(kIn);
    WriteModel(kIn, "Acme/R9/2.0");
    auto expected = Over(DatabaseView());
    ASSERT_EQ(Install(), 0) << DumpLogs();
    EXPECT_EQ(DatabaseView(), expected);
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
    EXPECT_LE(ReleaseCount(), 2);  // the live release and at most the one it replaced
}

// A hand-installed model lives until a published release replaces the whole database, and can
// be installed again on top of that release.
TEST_F(DbInstall, InstallThenUpdateThenInstall) {
    KeyPair keys;
    std::string error;
    ASSERT_TRUE(keys.Make("/tmp/keys", &error)) << error;
    const std::string stage = "/tmp/stage";
    WriteModel(stage + "/release/routerdb", "Pub/P1/1.0");
    WriteFile(stage + "/release/routerdb/Pub/P1/generic", "version=1.0\n");
    WriteFile(stage + "/release/routersdk_version", "version=11\n");
    WriteFile(stage + "/release/routerdb_version", "version=5\n");
    fs::create_directories("/tmp/www/routerdb");
    ASSERT_EQ(tovutest::Run({"/bin/tar", "-czf", "/tmp/www/routerdb/routerdb2.tgz", "-C", stage, "release"}), 0);
    ASSERT_TRUE(keys.Sign("/tmp/www/routerdb/routerdb2.tgz", "/tmp/www/routerdb/routerdb2.tgz.sig", &error)) << error;
    WriteFile("/tmp/www/routerdb/routerdb_version", "version=5\n");
    FileServer server;
    ASSERT_TRUE(server.Start("/tmp/www"));
    SetDefaultsValue("routerdbpath", "127.0.0.1:" + std::to_string(server.port()) + "/routerdb");
    SetDefaultsValue("routerdb_sign_pubkey", keys.publicBase64);
    fs::create_directories("/etc/portforward");

    InstallOld(3);
    WriteModel(kIn, "Hand/H1/1.0");
    ASSERT_EQ(Install(), 0) << DumpLogs();
    EXPECT_TRUE(FileExists(kDb + "/routerdb/Old/M1/1.0/router.des"));
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 3);

    ASSERT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    std::map<std::string, std::string> published;
    for (const auto &[path, content] : Snapshot(stage + "/release/routerdb")) {
        published[kDb + "/routerdb" + path.substr((stage + "/release/routerdb").size())] = content;
    }
    published["version"] = "version=5\n";
    EXPECT_EQ(DatabaseView(), published);

    ASSERT_EQ(Install(), 0) << DumpLogs();
    auto both = Over(published);
    both[kDb + "/routerdb/Hand/H1/generic"] = "version=1.0\n";
    EXPECT_EQ(DatabaseView(), both);
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 5);
    // The same release again is nothing new: the hand-installed model stays.
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 0) << DumpLogs();
    EXPECT_EQ(DatabaseView(), both);
    EXPECT_EQ(ModelsThatFailToLoad(), "");
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
    EXPECT_LE(ReleaseCount(), 2);  // the live release and at most the one it replaced
}

namespace {

// The release links are the database's own, but a link planted at one of them (root's places,
// so defence in depth) must never name anything but one release: "releases/.." made the next
// swap remove all of /var/lib/portforward.
TEST_F(DbInstall, PlantedReleaseLinksNameNoRelease) {
    for (const char *planted : {"previous", "current"}) {
        for (const char *target : {"releases/..", "releases/.", "releases/", "/var/lib", "releases/x/../.."}) {
            SCOPED_TRACE(std::string(planted) + " -> " + target);
            fs::remove_all(kDb);
            fs::remove_all(kIn);
            InstallOld(3);
            WriteModel(kIn, "Acme/R9/2.0");
            ASSERT_EQ(Install(), 0) << DumpLogs();
            WriteFile(kDb + "/portmap.state", "# tovu-portforward mappings 2\n");
            const std::string link = kDb + "/" + planted;
            unlink(link.c_str());
            ASSERT_EQ(symlink(target, link.c_str()), 0);
            fs::remove_all(kIn);
            WriteModel(kIn, "Acme/R9/2.1");
            Install();
            Install();
            EXPECT_TRUE(FileExists(kDb + "/portmap.state"));
            EXPECT_TRUE(fs::is_directory(kDb + "/releases"));
            if (std::string(planted) == "previous") {
                EXPECT_EQ(ModelsThatFailToLoad(), "");
                EXPECT_TRUE(FileExists(kDb + "/routerdb/Acme/R9/2.1/router.des"));
                EXPECT_TRUE(FileExists(kDb + "/routerdb/Old/M1/1.0/router.des"));
            }
        }
    }
}

}  // namespace
