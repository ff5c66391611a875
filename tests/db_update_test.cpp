// Updating the router database from a download server: a real HTTP server on 127.0.0.1, real
// wget, gzip and tar, and archives signed with keys made by the openssl tool.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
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

// Drives TOVUPFRouterDBUpdate against a local HTTP server and checks what it leaves on disk, in
// the log and in the server's request list. The fixture stages a release under kStage, packs and
// signs it into kPub and makes the matching key the trusted one; tests then alter the stage, the
// published files or the settings before they update. Refusals run from tables, where a case
// spoils one thing and shared code compares snapshots taken before and after. The last tests kill
// the updater in a child process and expect the old release or the new one, whole. The tests write
// to system folders and replace system programs, so they need the rights for that and must not run
// side by side.
const std::string kPub = "/tmp/www/routerdb";  // what the server publishes
const std::string kKeys = "/tmp/keys";
const std::string kStage = "/tmp/stage";
// tar is run from kStage with this folder's name as its argument, so the names in the archive
// begin with release/, the one top folder the updater accepts.
const std::string kRelease = kStage + "/release";
const std::string kVersionFile = tovu::paths::kDbVersion;

// The user name and the r9 addresses in these two texts differ from what InstallOld writes, so a
// loaded model shows which release it came from.
const char kNewDesc[] = "[router]\ndefault user=admin9\n[PF port page]\nmax rule=4\n";
const char kNewScript[] = "[login]\nhttp://${router_ip}/r9-login\n[logout]\nhttp://${router_ip}/r9-logout\n";

class DbUpdate : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories("/var/lib/portforward");
        fs::create_directories("/etc/portforward");
        std::string error;
        ASSERT_TRUE(keys_.Make(kKeys, &error)) << error;

        // The archive holds one folder: the model tree, its version and the two extra files.
        std::string model = kRelease + "/routerdb/Acme/R9";
        WriteFile(model + "/generic", "version=2.0\n");
        // Two versions of one model, with generic naming 2.0. The list then shows 2.0 as plain
        // "Acme: R9" and the other as "Acme: R9(3.0)".
        for (const char *version : {"2.0", "3.0"}) {
            WriteEnciphered(model + "/" + version + "/router.des", kNewDesc);
            WriteEnciphered(model + "/" + version + "/router.tov", kNewScript);
        }
        WriteFile(kRelease + "/routersdk_version", "version=12\n");
        WriteFile(kRelease + "/router_upnp.db", "upnp-table\n");
        ASSERT_NO_FATAL_FAILURE(PublishRelease(5));

        ASSERT_TRUE(server_.Start("/tmp/www"));
        SetDefaultsValue("routerdbpath", "127.0.0.1:" + std::to_string(server_.port()) + "/routerdb");
        // The updater takes its trusted key from the defaults, not from the server. Cases about a
        // missing, broken or foreign key change this setting or sign with another pair.
        SetDefaultsValue("routerdb_sign_pubkey", keys_.publicBase64);
    }

    static std::string Published(const std::string &name) { return kPub + "/" + name; }
    static void Publish(const std::string &name, const std::string &content) { WriteFile(Published(name), content); }

    // Packs and signs the staged release as version, and offers that version.
    void PublishRelease(int version) {
        // The version goes into the release before tar packs it, since the updater compares the
        // version inside the archive with the offered one. The signature covers the archive's
        // bytes and so has to be made after packing. A test that changes the stage must call this
        // again, or the server still offers the former archive.
        WriteFile(kRelease + "/routerdb_version", "version=" + std::to_string(version) + "\n");
        fs::create_directories(kPub);
        std::string out;
        ASSERT_EQ(tovutest::Run({"/bin/tar", "-czf", Published("routerdb2.tgz"), "-C", kStage, "release"}, &out), 0) << out;
        ASSERT_NO_FATAL_FAILURE(SignArchive());
        Publish("routerdb_version", "version=" + std::to_string(version) + "\n");
    }

    // Signs whatever now lies under the published archive name. A case that writes its own archive
    // calls this afterwards, so that the signature holds and the refusal comes from the contents.
    void SignArchive() {
        std::string error;
        ASSERT_TRUE(keys_.Sign(Published("routerdb2.tgz"), Published("routerdb2.tgz.sig"), &error)) << error;
    }

    // An older database lying in place, as an update before this one left it.
    static void InstallOld(int version) {
        WriteFile("/var/lib/portforward/routerdb/Old/M1/1.0/router.des", "[router]\n");
        WriteEnciphered("/var/lib/portforward/routerdb/Old/M1/1.0/router.des", "[router]\ndefault user=old\n");
        WriteEnciphered("/var/lib/portforward/routerdb/Old/M1/1.0/router.tov", "[login]\nhttp://old/login\n");
        WriteFile(kVersionFile, "version=" + std::to_string(version) + "\n");
        // Level 11 differs from the 12 in the staged release, so a settings file that was replaced
        // too early shows up in a comparison.
        WriteFile("/etc/portforward/routersdk_version", "version=11\n");
    }

    static void ExpectNoLeftovers() { EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{}); }

    // InstallOld writes no Acme model, so on top of an old database this turns true once the new
    // release is what readers reach.
    static bool NewModelLive() { return FileExists(ModelDir("Acme", "R9", "2.0") + "/router.tov"); }

    KeyPair keys_;
    FileServer server_;
};

}  // namespace

TEST_F(DbUpdate, FreshInstallUnpacksTheVerifiedArchiveAndIsUsable) {
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();

    // The extra files come out of the signed archive, never from the server beside it.
    EXPECT_EQ(server_.Requests(),
              (std::vector<std::string>{"routerdb_version", "routerdb2.tgz", "routerdb2.tgz.sig"}));
    EXPECT_EQ(ReadFile(kVersionFile), "version=5\n");
    struct stat st {};
    ASSERT_EQ(stat(kVersionFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 5);
    EXPECT_EQ(ReadFile("/etc/portforward/routersdk_version"), "version=12\n");
    EXPECT_EQ(ReadFile("/etc/portforward/router_upnp.db"), "upnp-table\n");
    ExpectNoLeftovers();
    // The machine starts without a version file, which counts as version -1. That is below any
    // offer the updater accepts, so a first install needs no special call.
    EXPECT_TRUE(HasLog("starting update router DB version from -1 to 5", LOG_ERR)) << DumpLogs();
    bool success = false;
    for (const LogLine &line : CapturedLogs()) { success |= line.text == "update router DB successfully"; }
    EXPECT_TRUE(success) << DumpLogs();

    PSZLIST list = nullptr;
    // Two entries for one model: version 2.0, which generic names, goes without a suffix, and 3.0
    // carries its number.
    ASSERT_EQ(RouterDBList(&list), 2);
    EXPECT_STREQ(TLIBCSzListGet(list, 0), "Acme: R9");
    EXPECT_STREQ(TLIBCSzListGet(list, 1), "Acme: R9(3.0)");
    TLIBCSzListFree(list);

    // Loads through the same lookup that a detected gateway would use. This proves that the
    // enciphered files arrived intact and can be read, which their presence alone would not.
    HashNode *gateway = MakeGateway("192.168.1.1", {{"brand", "Acme"}, {"model", "R9"}, {"version", "2.0"}});
    HashNode *desc = nullptr;
    ListNode *script = nullptr;
    ASSERT_EQ(TOVUPFRouterDBLoadDescAndOpsByIp(gateway, &desc, &script), 0) << DumpLogs();
    EXPECT_STREQ(TOVUPFConfGetValueByKey(desc, "router", "default user"), "admin9");
    ListNode *logout = RouterDBOpsGetSection(script, "logout");
    ASSERT_NE(logout, nullptr);
    EXPECT_STREQ(TLIBCSzListGet(logout->pList, 0), "http://${router_ip}/r9-logout");
    // The loaded description, the script and the gateway belong to the test and are released here,
    // each with its own function.
    TOVUPFConfFree(desc);
    TOVURouterScriptFree(script);
    TOVUPFConfFree(gateway);
}

TEST_F(DbUpdate, ReplacesAnInPlaceDatabaseWhole) {
    InstallOld(3);
    // A file that is neither description nor script and has an execute bit, to show that extra
    // files in an old model folder do not stop the replacement.
    std::string aux = "/var/lib/portforward/routerdb/Old/M1/1.0/helper.sh";
    WriteFile(aux, "echo old\n", 0755);

    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    EXPECT_TRUE(NewModelLive());
    // The old models are gone with the old release: nothing of it lingers among the new.
    EXPECT_FALSE(FileExists("/var/lib/portforward/routerdb/Old"));
    EXPECT_EQ(ModelsThatFailToLoad(), "");
    ExpectNoLeftovers();

    // The next release replaces this one the same way; the one it replaced stays until the next.
    WriteEnciphered(kRelease + "/routerdb/Acme/R9/4.0/router.des", kNewDesc);
    WriteEnciphered(kRelease + "/routerdb/Acme/R9/4.0/router.tov", kNewScript);
    // The stage gained version 4.0, so it has to be packed and signed again under a higher number;
    // offering 5 once more would count as up to date.
    ASSERT_NO_FATAL_FAILURE(PublishRelease(6));
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 6) << DumpLogs();
    EXPECT_TRUE(FileExists(ModelDir("Acme", "R9", "4.0") + "/router.tov"));
    EXPECT_LE(ReleaseCount(), 2);  // the live release and at most the one it replaced
    ExpectNoLeftovers();
}

// A link that names no single release folder keeps nothing alive and removes nothing with it.
TEST_F(DbUpdate, APreviousLinkNamingNoReleaseIsPassedOver) {
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    // From /var/lib/portforward, releases/.. leads back to that folder itself, releases/none leads
    // nowhere, and /etc lies outside. Deleting what the link names would destroy the database in
    // the first case and the settings in the last.
    for (const char *planted : {"releases/..", "releases/none", "/etc"}) {
        SCOPED_TRACE(planted);
        // symlink does not replace an existing name, so the link that an earlier round or update
        // left has to go first.
        unlink("/var/lib/portforward/previous");
        ASSERT_EQ(symlink(planted, "/var/lib/portforward/previous"), 0);
        // Counts 6, 7, 8 over the three rounds. Each offer must be above the version that the
        // round before installed, or the update would stop before it looks at the link.
        static int version = 6;
        WriteEnciphered(kRelease + "/routerdb/Acme/R9/4.0/router.des", kNewDesc);
        WriteEnciphered(kRelease + "/routerdb/Acme/R9/4.0/router.tov", kNewScript);
        ASSERT_NO_FATAL_FAILURE(PublishRelease(version));
        EXPECT_EQ(TOVUPFRouterDBUpdate(), version++) << DumpLogs();
        EXPECT_TRUE(FileExists(ModelDir("Acme", "R9", "4.0") + "/router.tov"));
        EXPECT_TRUE(FileExists("/etc/portforward/routersdk_version"));
        EXPECT_LE(ReleaseCount(), 2);
        ExpectNoLeftovers();
    }
    EXPECT_TRUE(HasLog("names no release", LOG_ERR)) << DumpLogs();
}

TEST_F(DbUpdate, AMachineWithoutDatabaseDirectoriesGetsThem) {
    // Takes away the folders that SetUp made, along with what is in them, so that the updater has
    // to create both paths itself.
    fs::remove_all("/var/lib/portforward");
    fs::remove_all("/etc/portforward");
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    EXPECT_TRUE(NewModelLive());
    EXPECT_EQ(ReadFile("/etc/portforward/routersdk_version"), "version=12\n");
    ExpectNoLeftovers();
}

TEST_F(DbUpdate, SignatureMayBeBase64Text) {
    // openssl base64 wraps its output in lines; the line breaks do not matter.
    std::string out;
    ASSERT_EQ(tovutest::Run({"/usr/bin/openssl", "base64", "-in", Published("routerdb2.tgz.sig"), "-out", "/tmp/sig.b64"}, &out),
              0);
    Publish("routerdb2.tgz.sig", ReadFile("/tmp/sig.b64"));
    // The raw signature has 64 bytes. As base64 it has 88 characters, plus the line breaks, so a
    // size other than 64 shows that the text form is what the server now offers.
    ASSERT_NE(ReadFile(Published("routerdb2.tgz.sig")).size(), 64u);
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    EXPECT_TRUE(NewModelLive());
}

TEST_F(DbUpdate, TextInstalledVersionCountsAsNone) {
    WriteFile(kVersionFile, "version=abc\n");
    // A version key without a number gives 0, while a missing file or key gives -1. Both are below
    // 5, so the update goes ahead either way.
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 0);
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    EXPECT_TRUE(HasLog("starting update router DB version from 0 to 5", LOG_ERR)) << DumpLogs();
}

TEST_F(DbUpdate, DowngradeOnlyWhenAskedFor) {
    InstallOld(7);
    ASSERT_NO_FATAL_FAILURE(PublishRelease(4));
    auto before = DatabaseView();
    // 0 means that there was nothing to do, not a failure: the offered 4 is below the installed 7,
    // and readers still see the same database.
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 0) << DumpLogs();
    EXPECT_EQ(DatabaseView(), before);

    EXPECT_EQ(TOVUPFRouterDBUpdateEx(TOVUPF_DBUPDATE_ALLOW_DOWNGRADE), 4) << DumpLogs();
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 4);
    EXPECT_TRUE(NewModelLive());
    // A flag that the updater does not know ends the call with -1 instead of being ignored.
    EXPECT_EQ(TOVUPFRouterDBUpdateEx(0x80), -1);
}

TEST_F(DbUpdate, WaitsForTheLockAndGivesUp) {
    SetDefaultsValue("routerdb_lock_wait", "1");
    // Another process holds the lock, and the wait is set to one second, so the first update gives
    // up soon. The empty request list shows that the lock is taken before anything is fetched.
    pid_t holder = HoldLockElsewhere();
    EXPECT_EQ(TOVUPFRouterDBUpdate(), -1);
    EXPECT_TRUE(HasLog("router database update not started", LOG_ERR)) << DumpLogs();
    EXPECT_EQ(server_.Requests(), std::vector<std::string>{});
    kill(holder, SIGKILL);
    // Reaping the killed holder makes sure that it is gone before the next update asks for the
    // lock. A lock therefore does not outlive the process that held it.
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
}

struct SdkCase {
    const char *what;
    // The whole text of routersdk_version, put into the release as it stands. The file is
    // installed unchanged even when its level keeps the UPnP table out.
    const char *file;
    bool placesUpnp;
};
// googletest finds this function by its name and prints the case through it in failure messages,
// instead of dumping the bytes of the struct.
void PrintTo(const SdkCase &c, std::ostream *os) { *os << c.what; }

class DbUpdateSdk : public DbUpdate, public testing::WithParamInterface<SdkCase> {};

// A level that does not fit is no reason to refuse the release: the models, the version and the
// level file are installed, and just the UPnP table is left out.
TEST_P(DbUpdateSdk, UpnpTableOnlyForThisLevel) {
    WriteFile(kRelease + "/routersdk_version", GetParam().file);
    ASSERT_NO_FATAL_FAILURE(PublishRelease(5));
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    EXPECT_EQ(FileExists("/etc/portforward/router_upnp.db"), GetParam().placesUpnp);
    EXPECT_EQ(ReadFile("/etc/portforward/routersdk_version"), GetParam().file);
    EXPECT_EQ(ReadFile(kVersionFile), "version=5\n");
    ExpectNoLeftovers();
}

// "012" has to be read as decimal 12; read as octal it would be 10 and the table would be missing.
// A file without the version key counts as another level. The names become part of the test names,
// so they may hold letters, digits and underscores and must differ from one another.
INSTANTIATE_TEST_SUITE_P(Levels, DbUpdateSdk,
                         testing::Values(SdkCase{"Twelve", "version=12\n", true},
                                         SdkCase{"LeadingZero", "version=012\n", true},
                                         SdkCase{"Thirteen", "version=13\n", false},
                                         SdkCase{"NoKey", "level=12\n", false}),
                         [](const testing::TestParamInfo<SdkCase> &p) { return std::string(p.param.what); });

struct NothingNewer {
    const char *what;
    int installed;
    int offered;
};
void PrintTo(const NothingNewer &c, std::ostream *os) { *os << c.what; }

class DbUpdateUpToDate : public DbUpdate, public testing::WithParamInterface<NothingNewer> {};

TEST_P(DbUpdateUpToDate, FetchesOnlyTheVersionFile) {
    InstallOld(GetParam().installed);
    // Changes the offer alone; the archive and its signature stay as SetUp made them. That is
    // enough, because the updater must decide from this one small file.
    Publish("routerdb_version", "version=" + std::to_string(GetParam().offered) + "\n");
    auto db = Snapshot("/var/lib/portforward");
    auto etc = Snapshot("/etc/portforward");

    EXPECT_EQ(TOVUPFRouterDBUpdate(), 0) << DumpLogs();
    EXPECT_EQ(server_.Requests(), std::vector<std::string>{"routerdb_version"});
    // Snapshots of both folders, not just the version number: a run with nothing to install must
    // not rewrite files or leave a staging folder.
    EXPECT_EQ(Snapshot("/var/lib/portforward"), db);
    EXPECT_EQ(Snapshot("/etc/portforward"), etc);
    EXPECT_FALSE(HasLog("starting update")) << DumpLogs();
    ExpectNoLeftovers();
}

INSTANTIATE_TEST_SUITE_P(Versions, DbUpdateUpToDate,
                         testing::Values(NothingNewer{"Equal", 7, 7}, NothingNewer{"ServerOlder", 9, 7}),
                         [](const testing::TestParamInfo<NothingNewer> &p) { return std::string(p.param.what); });

// Every refusal, whatever it is: the installed database, its version and the settings folder
// byte for byte as they were, nothing staged left behind.
struct Refused {
    const char *what;
    // Runs after the old database is installed and before the snapshots are taken. It receives the
    // server and the keys as arguments because they are protected members that free functions
    // cannot reach. It is a plain function pointer, so the lambdas in the tables capture nothing.
    void (*arrange)(DbUpdate &, FileServer &, const KeyPair &);
    // Null where the case expects the failure message alone, as with a version file that was
    // fetched but holds no usable number.
    const char *reason;   // the check's own message
    const char *message;  // the failure message that follows it
};
void PrintTo(const Refused &c, std::ostream *os) { *os << c.what; }

// The using declarations make two protected methods public, so that the free functions below can
// publish and sign through a reference to this class.
class DbUpdateRefused : public DbUpdate, public testing::WithParamInterface<Refused> {
public:
    using DbUpdate::PublishRelease;
    using DbUpdate::SignArchive;
};

TEST_P(DbUpdateRefused, LeavesDatabaseVersionAndSettingsAlone) {
    InstallOld(3);
    // The snapshots must come after this step, since a case may itself change the database folder:
    // DiskFull mounts another file system over it.
    ASSERT_NO_FATAL_FAILURE(GetParam().arrange(*this, server_, keys_));
    auto db = Snapshot("/var/lib/portforward");
    auto etc = Snapshot("/etc/portforward");

    EXPECT_EQ(TOVUPFRouterDBUpdate(), -1);
    if (GetParam().reason != nullptr) { EXPECT_TRUE(HasLog(GetParam().reason, LOG_ERR)) << DumpLogs(); }
    EXPECT_TRUE(HasLog(GetParam().message, LOG_ERR)) << DumpLogs();
    EXPECT_EQ(Snapshot("/var/lib/portforward"), db);
    EXPECT_EQ(Snapshot("/etc/portforward"), etc);
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 3);
    EXPECT_FALSE(NewModelLive());
    ExpectNoLeftovers();
}

namespace {

// The number tells how far an update came: (1) is fetching the archive, (2) its signature and
// contents, (3) the SDK level file and (4) the UPnP table.
const char *const kFailed2 = "update upnp router info(2) failed";

// The type is the tar format's own flag: '0' a file, '1' a hard link, '2' a symbolic link, '3' and
// '4' devices, '5' a folder, '6' a FIFO. 'x' and 'L' are headers that describe the member after
// them.
TarMember Member(const std::string &name, char type, unsigned mode, const std::string &data = "",
                 const std::string &link = "") {
    TarMember m;
    m.name = name;
    m.type = type;
    m.mode = mode;
    m.data = data;
    m.link = link;
    return m;
}

// A valid release written member by member; a case adds what tar itself would never write.
std::vector<TarMember> ReleaseMembers(int version = 5) {
    // Folders stand before what they contain, as tar would write them. The two model files are
    // read from the stage because they have to be enciphered, so SetUp must have run.
    std::vector<TarMember> m;
    m.push_back(Member("release/", '5', 0755));
    m.push_back(Member("release/routerdb_version", '0', 0644, "version=" + std::to_string(version) + "\n"));
    m.push_back(Member("release/routersdk_version", '0', 0644, "version=12\n"));
    m.push_back(Member("release/router_upnp.db", '0', 0644, "upnp-table\n"));
    for (const char *dir : {"release/routerdb/", "release/routerdb/Acme/", "release/routerdb/Acme/R9/",
                            "release/routerdb/Acme/R9/2.0/"}) {
        m.push_back(Member(dir, '5', 0755));
    }
    m.push_back(Member("release/routerdb/Acme/R9/generic", '0', 0644, "version=2.0\n"));
    for (const char *file : {"router.des", "router.tov"}) {
        m.push_back(Member(std::string("release/routerdb/Acme/R9/2.0/") + file, '0', 0644,
                           ReadFile(kRelease + "/routerdb/Acme/R9/2.0/" + file)));
    }
    return m;
}

void PublishMembers(DbUpdate &test, const std::vector<TarMember> &members) {
    ASSERT_TRUE(WriteTarGz(kPub + "/routerdb2.tgz", members));
    // The cast holds because the cases that call this run under DbUpdateRefused. The version file
    // beside the archive is not touched: it still says 5 from SetUp, which matches the default of
    // ReleaseMembers.
    static_cast<DbUpdateRefused &>(test).SignArchive();
}

// Adds one bad member after a complete, valid release and signs the result with the trusted key,
// so the refusal can come from that member alone. Content is given to regular files only; the
// other types carry none.
template <char Type>
void Hostile(DbUpdate &test, const std::string &name, unsigned mode, const std::string &link = "") {
    auto members = ReleaseMembers();
    members.push_back(Member(name, Type, mode, Type == '0' ? "#!/bin/sh\n" : "", link));
    ASSERT_NO_FATAL_FAILURE(PublishMembers(test, members));
}

// One extended-header record: its length counts itself.
std::string PaxRecord(const std::string &key, const std::string &value) {
    // The length includes its own digits, so it is searched for. For path and a/b the body has 10
    // characters; 11 does not fit, as 2 digits + 10 make 12, and 12 does, giving "12 path=a/b". A
    // body of 98 moves from two digits to three and ends at 101.
    std::string body = " " + key + "=" + value + "\n";
    std::size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) { ++len; }
    return std::to_string(len) + body;
}

// An extended header that renames, or relinks, the harmless member after it.
void PaxOverride(DbUpdate &test, const std::string &key, const std::string &value) {
    auto members = ReleaseMembers();
    // An 'x' header applies to the next member only, so it has to stand directly before ok.php.
    // That member's own name is acceptable, which leaves the header as the cause of the refusal.
    members.push_back(Member("release/PaxHeaders/x", 'x', 0644, PaxRecord(key, value)));
    members.push_back(Member("release/routerdb/Acme/R9/2.0/ok.php", '0', 0644, "<?php\n"));
    ASSERT_NO_FATAL_FAILURE(PublishMembers(test, members));
}

void SizeBomb(DbUpdate &test, FileServer &, const KeyPair &) {
    SetDefaultsValue("routerdb_max_unpacked", "1048576");
    auto members = ReleaseMembers();
    // 2 MiB of zeros against a limit of 1 MiB. They pack to almost nothing, and the check below on
    // 64 KiB makes sure that the archive is small, so its download limit is not what stops the
    // update.
    members.push_back(Member("release/routerdb/Acme/R9/2.0/big.php", '0', 0644, std::string(2 << 20, '\0')));
    ASSERT_NO_FATAL_FAILURE(PublishMembers(test, members));
    ASSERT_LT(fs::file_size(kPub + "/routerdb2.tgz"), 64u * 1024);
}

// The disk that holds the database is all but full: the database as it was, on a file system
// with room for little more.
void DiskFull(DbUpdate &test, FileServer &, const KeyPair &) {
    auto members = ReleaseMembers();
    members.push_back(Member("release/routerdb/Acme/R9/2.0/big.php", '0', 0644, std::string(1 << 20, '\0')));
    ASSERT_NO_FATAL_FAILURE(PublishMembers(test, members));
    const std::string aside = "/var/tmp/db-aside";
    fs::remove_all(aside);
    // The mount hides what was in the folder, so the old database is set aside first and copied
    // into the new file system afterwards. Links are copied as links in both directions.
    fs::copy("/var/lib/portforward", aside, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::uintmax_t used = 0;
    for (const auto &e : fs::recursive_directory_iterator(aside)) {
        // is_regular_file follows links, so without the second test a link to a file would be
        // counted as if it took the file's space.
        if (e.is_regular_file() && !e.is_symlink()) { used += e.file_size(); }
    }
    // Leaves 256 KiB beyond the old files' sizes. With 1,000 bytes in use the size is 263144, far
    // too little for the 1 MiB file in the release, yet enough to put the old database back.
    const std::string size = "size=" + std::to_string(used + (256 << 10));
    ASSERT_EQ(mount("tmpfs", "/var/lib/portforward", "tmpfs", 0, size.c_str()), 0) << std::strerror(errno);
    for (const auto &e : fs::directory_iterator(aside)) {
        fs::copy(e.path(), "/var/lib/portforward" / e.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

void CountBomb(DbUpdate &test, FileServer &, const KeyPair &) {
    SetDefaultsValue("routerdb_max_files", "50");
    auto members = ReleaseMembers();
    // The valid release already has 11 members, so these 60 make 71 against a limit of 50. Each
    // holds one byte, which keeps the size limit out of play.
    for (int i = 0; i < 60; ++i) {
        members.push_back(Member("release/routerdb/Acme/R9/2.0/f" + std::to_string(i), '0', 0644, "x"));
    }
    ASSERT_NO_FATAL_FAILURE(PublishMembers(test, members));
}

void ArchiveTooLarge(DbUpdate &test, FileServer &, const KeyPair &) {
    // 200 bytes is less than the packed release takes, so the download is cut off and the failure
    // is that of step (1), before a signature is asked for.
    SetDefaultsValue("routerdb_max_archive", "200");
    static_cast<DbUpdateRefused &>(test).PublishRelease(5);
}

void TamperKeepingItValid(DbUpdate &, FileServer &, const KeyPair &) {
    // Byte 4 is the gzip header's time stamp: the tampered archive still unpacks cleanly, so only
    // the signature can stop it.
    std::string archive = ReadFile(kPub + "/routerdb2.tgz");
    // Flipping a bit changes the byte whatever it held; writing a fixed value could leave the
    // archive as it was.
    archive[4] = static_cast<char>(archive[4] ^ 0x01);
    WriteFile(kPub + "/routerdb2.tgz", archive);
    ASSERT_EQ(Run({"/bin/tar", "-tzf", kPub + "/routerdb2.tgz"}), 0);
}

void SignWithOtherKey(DbUpdate &, FileServer &, const KeyPair &) {
    KeyPair other;
    std::string error;
    // The other pair gets a folder of its own, so the files of the trusted pair stay as they are.
    // The signature is well formed and made over the right archive; just the key is not the
    // configured one.
    ASSERT_TRUE(other.Make("/tmp/otherkeys", &error)) << error;
    ASSERT_TRUE(other.Sign(kPub + "/routerdb2.tgz", kPub + "/routerdb2.tgz.sig", &error)) << error;
}

void SignOtherFile(DbUpdate &, FileServer &, const KeyPair &keys) {
    std::string error;
    // The trusted key, but over the version file: a genuine signature must not pass for an archive
    // it was not made for.
    ASSERT_TRUE(keys.Sign(kPub + "/routerdb_version", kPub + "/routerdb2.tgz.sig", &error)) << error;
}

void SignGarbage(DbUpdate &test, FileServer &, const KeyPair &) {
    // Signed properly after it is written, so the update gets past the signature and has to notice
    // by itself that this is no gzip data.
    WriteFile(kPub + "/routerdb2.tgz", "this is no tar archive\n");
    static_cast<DbUpdateRefused &>(test).SignArchive();
}

// An older signed release offered as new: the version inside is what counts.
void OldReleaseReplayed(DbUpdate &test, FileServer &, const KeyPair &) {
    // This also writes 2 into the version file, so the line that offers 5 must follow. In the
    // other order the offer would be 2, below the installed 3, and the update would end with 0
    // without opening the archive.
    static_cast<DbUpdateRefused &>(test).PublishRelease(2);
    WriteFile(kPub + "/routerdb_version", "version=5\n");
}

void RemoveFromRelease(DbUpdate &test, const char *name) {
    // The file is taken from the stage first and the release packed afterwards, so the archive is
    // complete and signed apart from this one missing member.
    fs::remove(kRelease + "/" + name);
    static_cast<DbUpdateRefused &>(test).PublishRelease(5);
}

void ModelThatDoesNotLoad(DbUpdate &test, FileServer &, const KeyPair &) {
    // Version 2.0, the one that generic names, still loads. The refusal therefore shows that the
    // check goes beyond a model's default version.
    fs::remove(kRelease + "/routerdb/Acme/R9/3.0/router.tov");
    static_cast<DbUpdateRefused &>(test).PublishRelease(5);
}

}  // namespace

// Failures before the archive is on disk. The version file must hold a number above 0: a missing
// key gets one message, and text or 0 another.
INSTANTIATE_TEST_SUITE_P(
    Server, DbUpdateRefused,
    testing::Values(
        Refused{"ServerDown", [](DbUpdate &, FileServer &s, const KeyPair &) { s.Stop(); }, "cannot fetch routerdb_version",
                "cannot contact server"},
        Refused{"VersionWithoutKey",
                [](DbUpdate &, FileServer &, const KeyPair &) { WriteFile(kPub + "/routerdb_version", "build=5\n"); },
                nullptr, "cannot get new router db version"},
        Refused{"VersionNotANumber",
                [](DbUpdate &, FileServer &, const KeyPair &) { WriteFile(kPub + "/routerdb_version", "version=abc\n"); },
                nullptr, "cannot get server version"},
        Refused{"VersionZero",
                [](DbUpdate &, FileServer &, const KeyPair &) { WriteFile(kPub + "/routerdb_version", "version=0\n"); },
                nullptr, "cannot get server version"},
        Refused{"ArchiveMissing", [](DbUpdate &, FileServer &, const KeyPair &) { fs::remove(kPub + "/routerdb2.tgz"); },
                "cannot fetch routerdb2.tgz", "update upnp router info(1) failed"},
        Refused{"ArchiveOverItsLimit", ArchiveTooLarge, "larger than the limit of 200 bytes",
                "update upnp router info(1) failed"}),
    [](const testing::TestParamInfo<Refused> &p) { return std::string(p.param.what); });

INSTANTIATE_TEST_SUITE_P(
    Signature, DbUpdateRefused,
    testing::Values(
        Refused{"TamperedArchive", TamperKeepingItValid, "bad signature", kFailed2},
        Refused{"SignatureMissing",
                [](DbUpdate &, FileServer &, const KeyPair &) { fs::remove(kPub + "/routerdb2.tgz.sig"); },
                "cannot fetch the signature", kFailed2},
        Refused{"SignatureTruncated",
                [](DbUpdate &, FileServer &, const KeyPair &) {
                    // One byte short of the 64 that a signature has. It is reported as malformed,
                    // apart from the "bad signature" of one that has the right form but does not
                    // match.
                    WriteFile(kPub + "/routerdb2.tgz.sig", ReadFile(kPub + "/routerdb2.tgz.sig").substr(0, 63));
                },
                "malformed signature", kFailed2},
        Refused{"SignatureOfOtherFile", SignOtherFile, "bad signature", kFailed2},
        Refused{"OtherKey", SignWithOtherKey, "bad signature", kFailed2},
        Refused{"NoKeyConfigured",
                [](DbUpdate &, FileServer &, const KeyPair &) { SetDefaultsValue("routerdb_sign_pubkey", ""); },
                "no valid routerdb_sign_pubkey", kFailed2},
        Refused{"KeySettingAbsent",
                [](DbUpdate &, FileServer &, const KeyPair &) { RemoveDefaultsKey("routerdb_sign_pubkey"); },
                "no valid routerdb_sign_pubkey", kFailed2},
        Refused{"KeyNotBase64",
                [](DbUpdate &, FileServer &, const KeyPair &) { SetDefaultsValue("routerdb_sign_pubkey", "not*base64"); },
                "no valid routerdb_sign_pubkey", kFailed2},
        Refused{"KeyTooShort",
                [](DbUpdate &, FileServer &, const KeyPair &) {
                    // 31 bytes are good base64 but one byte short of an Ed25519 key, so the length
                    // has to be checked after decoding and not just the characters.
                    SetDefaultsValue("routerdb_sign_pubkey", Base64(std::string(31, 'k')));
                },
                "no valid routerdb_sign_pubkey", kFailed2}),
    [](const testing::TestParamInfo<Refused> &p) { return std::string(p.param.what); });

// Signed by the right key, so only the content policy stands between them and the database.
INSTANTIATE_TEST_SUITE_P(
    HostileSigned, DbUpdateRefused,
    testing::Values(
        Refused{"CharDevice",
                [](DbUpdate &test, FileServer &, const KeyPair &) { Hostile<'3'>(test, "release/routerdb/mem", 0666); },
                "a character device", kFailed2},
        Refused{"BlockDevice",
                [](DbUpdate &test, FileServer &, const KeyPair &) { Hostile<'4'>(test, "release/routerdb/sda-raw", 0666); },
                "a block device", kFailed2},
        Refused{"Fifo", [](DbUpdate &test, FileServer &, const KeyPair &) { Hostile<'6'>(test, "release/routerdb/pipe", 0644); },
                "a FIFO", kFailed2},
        Refused{"SetuidFile",
                [](DbUpdate &test, FileServer &, const KeyPair &) { Hostile<'0'>(test, "release/routerdb/Acme/sh", 04755); },
                "setuid", kFailed2},
        Refused{"WorldWritable",
                [](DbUpdate &test, FileServer &, const KeyPair &) { Hostile<'0'>(test, "release/routerdb/Acme/w", 0666); },
                "world-writable", kFailed2},
        Refused{"SymlinkInside",
                [](DbUpdate &test, FileServer &, const KeyPair &) {
                    // This link would stay within the model's own folder and is refused all the
                    // same: the rule is about links as such, not about where they lead.
                    Hostile<'2'>(test, "release/routerdb/Acme/R9/4.0", 0777, "2.0");
                },
                "a symbolic link", kFailed2},
        Refused{"SymlinkOut",
                [](DbUpdate &test, FileServer &, const KeyPair &) {
                    Hostile<'2'>(test, "release/routerdb/Acme/R9/2.0/router.php", 0777, "../../../../../../etc/shadow");
                },
                "a symbolic link", kFailed2},
        Refused{"HardLink",
                [](DbUpdate &test, FileServer &, const KeyPair &) {
                    Hostile<'1'>(test, "release/routerdb/Acme/R9/2.0/x.php", 0644, "etc/shadow");
                },
                "a hard link", kFailed2},
        Refused{"AbsoluteName",
                [](DbUpdate &test, FileServer &, const KeyPair &) { Hostile<'0'>(test, "/etc/portforward/evil", 0644); },
                "the absolute name", kFailed2},
        Refused{"DotDot",
                [](DbUpdate &test, FileServer &, const KeyPair &) { Hostile<'0'>(test, "release/../../etc/evil", 0644); },
                "climbs out", kFailed2},
        Refused{"LongNameDotDot",
                [](DbUpdate &test, FileServer &, const KeyPair &) {
                    // The path is 138 characters long and does not fit the 100-byte name field of
                    // a tar header, so the check must work on the full name. It goes three folders
                    // down and four up, which ends above the root.
                    Hostile<'0'>(test, "release/routerdb/" + std::string(100, 'a') + "/../../../../etc/evil", 0644);
                },
                "climbs out", kFailed2},
        Refused{"ExtendedHeaderPathClimbs",
                [](DbUpdate &test, FileServer &, const KeyPair &) {
                    PaxOverride(test, "path", "release/../../../etc/cron.d/evil");
                },
                "climbs out", kFailed2},
        Refused{"ExtendedHeaderLinkTarget",
                [](DbUpdate &test, FileServer &, const KeyPair &) { PaxOverride(test, "linkpath", "/etc/shadow"); },
                "an extended header with the key 'linkpath'", kFailed2},
        Refused{"HeadersWithoutEnd",
                [](DbUpdate &test, FileServer &, const KeyPair &) {
                    auto members = ReleaseMembers();
                    // A long-name header gives the name of the member after it. Three in a row,
                    // with no member between or behind them, must end in a refusal and not in an
                    // endless read.
                    for (int i = 0; i < 3; ++i) {
                        members.push_back(Member("././@LongLink", 'L', 0644, "release/routerdb/x" + std::to_string(i)));
                    }
                    ASSERT_NO_FATAL_FAILURE(PublishMembers(test, members));
                },
                "repeated long-name", kFailed2},
        Refused{"SizeBomb", SizeBomb, "contents of more than 1048576 bytes", kFailed2},
        Refused{"CountBomb", CountBomb, "more than 50 files and folders", kFailed2},
        Refused{"DiskFull", DiskFull, "the disk holding /var/lib/portforward is full", kFailed2},
        Refused{"WrongRoot",
                [](DbUpdate &test, FileServer &, const KeyPair &) { Hostile<'0'>(test, "routerdb/Acme/R9/2.0/x", 0644); },
                "outside the one folder release/", kFailed2},
        Refused{"UnexpectedTopFile",
                [](DbUpdate &test, FileServer &, const KeyPair &) { Hostile<'0'>(test, "release/router.des", 0644); },
                "the unexpected member", kFailed2},
        Refused{"LowerVersionInside", OldReleaseReplayed, "it holds version 2, the server offered 5", kFailed2},
        Refused{"SignedGarbage", SignGarbage, "it is not a gzip-compressed archive", kFailed2},
        Refused{"ModelThatDoesNotLoad", ModelThatDoesNotLoad, "the model Acme/R9/3.0 does not load", kFailed2},
        // The server offers both extra files beside the archive; only the archive's count.
        Refused{"SdkLevelOnlyOutsideTheArchive",
                [](DbUpdate &test, FileServer &, const KeyPair &) {
                    WriteFile(kPub + "/routersdk_version", "version=12\n");
                    // Packing again rewrites the archive, its signature and routerdb_version only,
                    // so the copy put beside them stays on offer. The update must still fail, as
                    // the archive itself lacks the file.
                    RemoveFromRelease(test, "routersdk_version");
                },
                "holds no release/routersdk_version", "update upnp router info(3) failed"},
        Refused{"UpnpTableOnlyOutsideTheArchive",
                [](DbUpdate &test, FileServer &, const KeyPair &) {
                    WriteFile(kPub + "/router_upnp.db", "planted\n");
                    RemoveFromRelease(test, "router_upnp.db");
                },
                "holds no release/router_upnp.db", "udate upnp router info(4) failed"}),
    [](const testing::TestParamInfo<Refused> &p) { return std::string(p.param.what); });

// The hand-made archive of the table above is sound without its hostile member.
TEST_F(DbUpdate, HandMadeReleaseInstalls) {
    // Guards the tables: if the hand-made release were refused as it stands, the hostile cases
    // could pass for the wrong reason.
    ASSERT_TRUE(WriteTarGz(kPub + "/routerdb2.tgz", ReleaseMembers()));
    ASSERT_NO_FATAL_FAILURE(SignArchive());
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    EXPECT_EQ(ModelsThatFailToLoad(), "");
    EXPECT_TRUE(NewModelLive());
}

TEST_F(DbUpdate, ModesOfTheArchiveAreNotKept) {
    // Modes that are tighter or different from what gets installed: 0600 on a file, 0700 on a
    // folder and 0750 on a script.
    fs::permissions(kRelease + "/routerdb/Acme/R9/generic", fs::perms(0600));
    fs::permissions(kRelease + "/routerdb/Acme/R9/3.0", fs::perms(0700));
    WriteFile(kRelease + "/routerdb/Acme/R9/2.0/run.sh", "echo\n", 0750);
    ASSERT_NO_FATAL_FAILURE(PublishRelease(5));
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    for (const auto &e : fs::recursive_directory_iterator("/var/lib/portforward/routerdb/")) {
        struct stat st {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        // run.sh goes in as 0750 and must come out as 0644, without its execute bit. The folder
        // packed as 0700 must become 0755, so that other users can read the models.
        EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0755u : 0644u) << e.path();
        EXPECT_EQ(st.st_uid, getuid()) << e.path();
    }
}

TEST_F(DbUpdate, SwapThatCannotHappenChangesNothing) {
    InstallOld(3);
    // Something that is no link stands where the live release is named.
    WriteFile("/var/lib/portforward/current/keep", "x");
    // Both views are taken after the obstacle is in place, so it belongs to the state that must
    // stay the same.
    auto etc = Snapshot("/etc/portforward");
    auto before = DatabaseView();
    int rc = TOVUPFRouterDBUpdate();
    // current is a folder with a file in it, which a rename cannot replace. The call then returns
    // a positive error number, the same one that the log shows after err=, whereas refused
    // archives return -1.
    EXPECT_GT(rc, 0);
    EXPECT_TRUE(HasLog("FAILED, mv from ", LOG_ERR)) << DumpLogs();
    EXPECT_TRUE(HasLog("err=" + std::to_string(rc), LOG_ERR)) << DumpLogs();
    EXPECT_EQ(DatabaseView(), before);
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 3);
    ExpectNoLeftovers();
}

// Links planted at the names an older update used in /tmp are neither followed nor removed.
TEST_F(DbUpdate, StagesPrivatelyAndIgnoresTmp) {
    const char *const old[] = {"/tmp/pfRouterdbTmp", "/tmp/routerdb2.tgz", "/tmp/routerdb2.tgz.sig"};
    for (const char *file : old) {
        // strrchr keeps the slash, so /tmp/routerdb2.tgz gets the victim
        // /etc/victim/routerdb2.tgz. Writing through the link would change the word in that file.
        std::string victim = std::string("/etc/victim") + std::strrchr(file, '/');
        WriteFile(victim, "keep");
        ASSERT_EQ(symlink(victim.c_str(), file), 0);
    }
    fs::copy_file("/usr/bin/wget", "/usr/bin/wget-real", fs::copy_options::overwrite_existing);
    // Puts the real wget back when the test is left, including by a failed ASSERT, which returns
    // early. It is declared before the program is overwritten, so there is no moment without it.
    struct Restore {
        ~Restore() { fs::rename("/usr/bin/wget-real", "/usr/bin/wget"); }
    } restore;
    WriteFile("/usr/bin/wget",
              "#!/bin/sh\n"
              "/usr/bin/stat -c '%a' /var/lib/portforward/staging.* >> /tmp/wget-staging.log\n"
              "exec /usr/bin/wget-real \"$@\"\n",
              0755);

    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    // One line for each of the three downloads: version, archive and signature. Mode 700 has to
    // hold from the first fetch on, and a second staging folder would add lines.
    EXPECT_EQ(ReadFile("/tmp/wget-staging.log"), "700\n700\n700\n");
    for (const char *file : old) {
        std::string victim = std::string("/etc/victim") + std::strrchr(file, '/');
        EXPECT_EQ(ReadFile(victim), "keep");
        struct stat st {};
        // lstat looks at the link itself, so this shows that the planted name is still there,
        // while the text above shows that its target was not written.
        EXPECT_EQ(lstat(file, &st), 0);
    }
}

TEST(DbVersion, InstalledVersionFile) {
    struct Case {
        const char *content;  // null: no file
        int version;
    };
    // Spaces around the equals sign are accepted and text after the digits is dropped, so "version
    // = 7x" gives 7. Text without digits gives 0, and a missing key counts the same as a missing
    // file.
    for (const Case &c : {Case{nullptr, -1}, Case{"other=1\n", -1}, Case{"version=12\n", 12},
                          Case{"version=abc\n", 0}, Case{"version = 7x\n", 7}}) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "no file");
        fs::remove(kVersionFile);
        if (c.content != nullptr) { WriteFile(kVersionFile, c.content); }
        // Without this the message logged for an earlier case would still be found, and the check
        // below would fail for the cases that have a version.
        ClearLogs();
        EXPECT_EQ(TOVUPFRouterDBVersionGet(), c.version);
        // Compares two truth values: the message must be there for -1 and must be absent for 0 and
        // above.
        EXPECT_EQ(HasLog("cannot get router db version", LOG_ERR), c.version == -1) << DumpLogs();
    }
}

// ---------------------------------------------------------------- bounded downloads

struct BadServerCase {
    const char *what;
    const char *how;                  // stall, trickle or flood
    // The files that are served as they should be, so the bad behaviour begins at the next one.
    // With routerdb_version alone in the list it begins at the archive.
    std::vector<std::string> honest;  // answered properly
    const char *reason;
    const char *message;
};
void PrintTo(const BadServerCase &c, std::ostream *os) { *os << c.what; }

class DbUpdateBadServer : public DbUpdate, public testing::WithParamInterface<BadServerCase> {};

TEST_P(DbUpdateBadServer, EndsWithinItsLimitsAndInstallsNothing) {
    InstallOld(3);
    SetDefaultsValue("routerdb_timeout", "2");
    // One try per file, so that the time limit is not multiplied by repeats and the bound on the
    // whole run below holds.
    SetDefaultsValue("routerdb_tries", "1");
    SetDefaultsValue("routerdb_max_archive", "1048576");
    BadServer bad;
    ASSERT_TRUE(bad.Start(kPub, GetParam().how, GetParam().honest));
    // Replaces the address of the fixture's own server, which keeps running but is no longer
    // asked.
    SetDefaultsValue("routerdbpath", "127.0.0.1:" + std::to_string(bad.port()) + "/routerdb");
    auto db = Snapshot("/var/lib/portforward");
    auto etc = Snapshot("/etc/portforward");

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(TOVUPFRouterDBUpdate(), -1);
    auto took = std::chrono::steady_clock::now() - start;
    // The deadline is 2 s a download; what is left is the slack of a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_TRUE(HasLog(GetParam().reason, LOG_ERR)) << DumpLogs();
    EXPECT_TRUE(HasLog(GetParam().message, LOG_ERR)) << DumpLogs();
    EXPECT_EQ(Snapshot("/var/lib/portforward"), db);
    EXPECT_EQ(Snapshot("/etc/portforward"), etc);
    ExpectNoLeftovers();
}

// The version file and the signature share a fixed limit of 4096 bytes, while the archive has the
// configured one. The trickling server keeps sending, so a limit on silence would not end it; the
// two seconds must count for the whole download.
INSTANTIATE_TEST_SUITE_P(
    Servers, DbUpdateBadServer,
    testing::Values(
        BadServerCase{"VersionStalls", "stall", {}, "no complete answer within 2 s", "cannot contact server"},
        BadServerCase{"VersionFloods", "flood", {}, "larger than the limit of 4096 bytes", "cannot contact server"},
        BadServerCase{"ArchiveStalls", "stall", {"routerdb_version"}, "no complete answer within 2 s",
                      "update upnp router info(1) failed"},
        BadServerCase{"ArchiveTrickles", "trickle", {"routerdb_version"}, "no complete answer within 2 s",
                      "update upnp router info(1) failed"},
        BadServerCase{"ArchiveFloods", "flood", {"routerdb_version"}, "larger than the limit of 1048576 bytes",
                      "update upnp router info(1) failed"},
        BadServerCase{"SignatureFloods", "flood", {"routerdb_version", "routerdb2.tgz"},
                      "larger than the limit of 4096 bytes", "update upnp router info(2) failed"}),
    [](const testing::TestParamInfo<BadServerCase> &p) { return std::string(p.param.what); });

// ---------------------------------------------------------------- kills

namespace {

// Stand-ins at the places of the programs an update starts: each start is counted, and the
// start numbered TOVU_STOP_AT stops itself and says so, for the test to kill the update there:
// before the program runs, or with TOVU_STOP_WHEN=end once it has done all its work.
class StoppingPrograms {
public:
    // The real programs move to kReal and shell scripts take their places. A script adds 1 to the
    // count in /tmp/starts; with TOVU_STOP_AT=2 the second start writes its name to /tmp/stopped
    // and then stops itself. Without a match it hands over with exec, which keeps the process
    // number. In end mode the real program runs as a child first, and its exit code is passed on.
    StoppingPrograms() {
        fs::create_directories(kReal);
        for (const char *program : {"/usr/bin/wget", "/bin/gzip", "/bin/tar"}) {
            std::string name = fs::path(program).filename();
            fs::rename(program, kReal + name);
            WriteFile(program,
                      "#!/bin/sh\n"
                      "n=$(( $(cat /tmp/starts 2>/dev/null || echo 0) + 1 ))\n"
                      "echo $n > /tmp/starts\n"
                      "if [ \"$n\" = \"$TOVU_STOP_AT\" ] && [ \"$TOVU_STOP_WHEN\" = end ]; then\n"
                      "  " + kReal + name + " \"$@\"; rc=$?\n"
                      "  echo " + name + " > /tmp/stopped; kill -STOP $$; exit $rc\n"
                      "fi\n"
                      "if [ \"$n\" = \"$TOVU_STOP_AT\" ]; then echo " + name + " > /tmp/stopped; kill -STOP $$; fi\n"
                      "exec " + kReal + name + " \"$@\"\n",
                      0755);
            kept_.push_back(program);
        }
    }
    // The rename replaces the script with the real program in one step. It works by name, as the
    // constructor did, so kReal and the original folder have to be on one file system.
    ~StoppingPrograms() {
        for (const std::string &program : kept_) { fs::rename(kReal + fs::path(program).filename().string(), program); }
    }
    // A copy would move the programs back a second time, when they are no longer in kReal.
    StoppingPrograms(const StoppingPrograms &) = delete;
    StoppingPrograms &operator=(const StoppingPrograms &) = delete;

private:
    const std::string kReal = "/usr/lib/tovu-real/";
    std::vector<std::string> kept_;
};

// The update in a process group of its own, so that a kill takes its programs with it.
pid_t StartUpdate(int stopAt, bool atEnd = false) {
    // Old marks have to go before the fork: a leftover count would shift the numbering, and a
    // leftover /tmp/stopped would look like a stop of this run. A stopAt of 0 matches no start,
    // since counting begins at 1.
    fs::remove("/tmp/starts");
    fs::remove("/tmp/stopped");
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        setenv("TOVU_STOP_AT", std::to_string(stopAt).c_str(), 1);
        setenv("TOVU_STOP_WHEN", atEnd ? "end" : "start", 1);
        // _exit ends the child without running the destructors and exit handlers it inherited from
        // the test. A positive result becomes exit code 0, anything else 1.
        _exit(TOVUPFRouterDBUpdate() > 0 ? 0 : 1);
    }
    // Set by parent and child alike, so the group exists whichever of them runs first. KillUpdate
    // signals the group and would otherwise miss it.
    setpgid(pid, pid);
    return pid;
}

// Processes of the group that still run (a zombie waits for its reaper, it runs no more).
int LiveInGroup(pid_t group) {
    int live = 0;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string stat = ReadFile(e.path() / "stat");
        // The program name stands in brackets and may itself hold spaces or brackets, so the
        // fields are read from behind the last one. From "812 (a) b) S 1 700" this gives state S,
        // parent 1 and group 700. Text without a bracket is skipped.
        std::size_t close = stat.rfind(')');
        if (close == std::string::npos) { continue; }
        char state = 0;
        int ppid = 0;
        int pgrp = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group &&
            state != 'Z' && state != 'X') {
            ++live;
        }
    }
    return live;
}

void KillUpdate(pid_t pid) {
    // A negative number addresses the whole group, and SIGKILL also ends processes that have
    // stopped themselves. waitpid collects the update alone; its programs are not children of the
    // test, so the loop below waits up to a second for them to vanish.
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Nothing the update started outlives it.
    for (int i = 0; i < 100 && LiveInGroup(pid) > 0; ++i) { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }
    EXPECT_EQ(LiveInGroup(pid), 0) << "a program of the killed update still runs";
}

// What readers will see once the staged release is live.
std::map<std::string, std::string> ReleaseView(int version) {
    // Moves the staged paths to where readers find them:
    // /tmp/stage/release/routerdb/Acme/R9/generic becomes
    // /var/lib/portforward/routerdb/Acme/R9/generic. The version is added under a key of its own,
    // so that the result can be compared with DatabaseView.
    std::map<std::string, std::string> view;
    for (const auto &[path, content] : Snapshot(kRelease + "/routerdb")) {
        view["/var/lib/portforward/routerdb" + path.substr((kRelease + "/routerdb").size())] = content;
    }
    view["version"] = "version=" + std::to_string(version) + "\n";
    return view;
}

}  // namespace

TEST_F(DbUpdate, KilledAtEveryProgramStartAndEndLeavesTheOldDatabase) {
    for (int run = 0; run < 4; ++run) {
        // The four runs cover both ways the old database can lie on disk and both moments of the
        // kill: even runs start in place, and runs 2 and 3 kill at the end of a program.
        const bool inPlace = run % 2 == 0;
        const bool atEnd = run >= 2;
        SCOPED_TRACE(std::string(inPlace ? "database lying in place" : "database in releases") +
                     (atEnd ? ", killed as a program ends" : ", killed as a program starts"));
        auto installOld = [&] {
            fs::remove_all("/var/lib/portforward");
            if (inPlace) {
                InstallOld(3);
            } else {
                // Installs 3 through the updater, so that it lies in a release folder, and then
                // offers 5 again. Without the second publish there would be nothing newer for the
                // runs to install.
                ASSERT_NO_FATAL_FAILURE(PublishRelease(3));
                ASSERT_EQ(TOVUPFRouterDBUpdate(), 3) << DumpLogs();
                ASSERT_NO_FATAL_FAILURE(PublishRelease(5));
            }
        };
        ASSERT_NO_FATAL_FAILURE(installOld());
        const auto before = DatabaseView();
        std::vector<int> stops;
        {
            // Lives in a block of its own, so that the real programs are back before the last
            // update of the run.
            StoppingPrograms programs;
            // Starts: wget three times, gzip to list, tar to unpack, and the gzip that tar runs.
            for (int stopAt = 1; stopAt <= 6; ++stopAt) {
                SCOPED_TRACE("stopped at program " + std::to_string(stopAt));
                pid_t pid = StartUpdate(stopAt, atEnd);
                bool stopped = false;
                int status = 0;
                bool ended = false;
                // Waits up to about five seconds for one of two outcomes: a program has stopped,
                // or the update ended by itself. If neither happens, the ASSERT below fails the
                // test instead of hanging it.
                for (int i = 0; i < 1000 && !stopped && !ended; ++i) {
                    stopped = FileExists("/tmp/stopped");
                    ended = !stopped && waitpid(pid, &status, WNOHANG) == pid;
                    if (!stopped && !ended) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
                }
                if (ended) {
                    // The listing stops its gzip once it has read the end of the archive, so that
                    // gzip may never reach its end: the update went through. Back to the old one.
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                    // This update runs in the test process, where TOVU_STOP_AT is not set, so the
                    // scripts count its starts but pass straight on to the real programs.
                    ASSERT_NO_FATAL_FAILURE(installOld());
                    continue;
                }
                ASSERT_TRUE(stopped);
                KillUpdate(pid);
                stops.push_back(stopAt);
                // The database is not reset after a kill, so the next round begins with whatever
                // the killed update left. Readers must see the same old release after each one.
                EXPECT_EQ(DatabaseView(), before);
                EXPECT_EQ(ModelsThatFailToLoad(), "");
            }
        }
        // Whether the listing's gzip gets to its end before it is stopped is a race; both are fine.
        if (atEnd) { std::erase(stops, 4); }
        // Fails when a program is started more or less often than expected: without it, a stop
        // that was never reached could pass unnoticed.
        const std::vector<int> expected = atEnd ? std::vector<int>{1, 2, 3, 5, 6} : std::vector<int>{1, 2, 3, 4, 5, 6};
        EXPECT_EQ(stops, expected);
        // The next update goes through and clears what the killed ones left.
        EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
        EXPECT_EQ(DatabaseView(), ReleaseView(5));
        EXPECT_EQ(ModelsThatFailToLoad(), "");
        ExpectNoLeftovers();
    }
}

// Kills at moments spread over a whole update, most of them inside the unpack and the swap:
// readers see the old release or the new one, never a mixture, and every model loads.
TEST_F(DbUpdate, KilledAtAnyMomentLeavesOneWholeRelease) {
    // Enough files that the unpack and the model loads take a while.
    for (int i = 0; i < 40; ++i) {
        std::string dir = kRelease + "/routerdb/Bulk/B" + std::to_string(i) + "/1.0";
        WriteEnciphered(dir + "/router.des", kNewDesc);
        WriteEnciphered(dir + "/router.tov", kNewScript);
        // 40 files of 20,000 bytes add 800,000 bytes to write, which widens the time in which a
        // kill can land.
        WriteFile(dir + "/helper.php", std::string(20000, 'p'));
    }
    KillRounds seen = KillAtSpreadMoments(
        36, std::chrono::microseconds(2000),
        [&](int i) {
            // Every other round starts from a database lying in place, which the update first
            // moves into a release of its own.
            if (i % 2 == 0) {
                // Odd rounds skip this and go on from whatever the killed update before them left,
                // including half-finished staging.
                fs::remove_all("/var/lib/portforward");
                InstallOld(3);
            }
            // The round number changes the content, so the releases of two rounds differ in a file
            // as well as in the version, and a mixture of them would match neither view.
            WriteFile(kRelease + "/routerdb/Acme/R9/generic", "version=2.0\nround=" + std::to_string(i) + "\n");
            // The versions run from 10 to 45, each above the one before, so there is something to
            // install whether or not the last round got as far as the swap.
            PublishRelease(10 + i);
            return ReleaseView(10 + i);
        },
        [] { return StartUpdate(0); }, KillUpdate);
    // Both outcomes must have occurred. If the kills fell only before the swap or only after it,
    // the rounds would say little about the moments between.
    EXPECT_GT(seen.sawOld, 0);
    EXPECT_GT(seen.sawNew, 0);
    // And the next update cleans up after all of them.
    WriteFile(kRelease + "/routerdb/Acme/R9/generic", "version=2.0\n");
    // Above the highest round, 45, so this update cannot be taken for one that has nothing to do.
    ASSERT_NO_FATAL_FAILURE(PublishRelease(99));
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 99) << DumpLogs();
    EXPECT_EQ(DatabaseView(), ReleaseView(99));
    ExpectNoLeftovers();
    EXPECT_LE(ReleaseCount(), 2);  // the live release and at most the one it replaced
}

// Long names travel differently in each format tar writes (a GNU long-name member, an extended
// header, the ustar prefix field); the listing must read each as tar itself does.
TEST_F(DbUpdate, ArchivesOfEveryTarFormatInstall) {
    // 154 characters, too long for the 100-byte name field. The ustar format can still hold it, as
    // it splits at a slash: 89 characters fit the 155-byte prefix and 64 the name.
    const std::string deep = "release/routerdb/Acme/R9/2.0/" + std::string(60, 'd') + "/" + std::string(60, 'e') + ".php";
    WriteFile(kStage + "/" + deep, "<?php\n");
    int version = 5;
    for (const char *format : {"gnu", "posix", "ustar"}) {
        SCOPED_TRACE(format);
        // Does the steps of PublishRelease by hand, because tar needs the format option here. The
        // order is the same: version inside, pack, sign, offer. The version goes up with each
        // format, or the second archive would not be fetched.
        WriteFile(kRelease + "/routerdb_version", "version=" + std::to_string(version) + "\n");
        std::string out;
        ASSERT_EQ(tovutest::Run({"/bin/tar", "-czf", Published("routerdb2.tgz"), std::string("--format=") + format, "-C",
                                 kStage, "release"},
                                &out),
                  0)
            << out;
        ASSERT_NO_FATAL_FAILURE(SignArchive());
        Publish("routerdb_version", "version=" + std::to_string(version) + "\n");
        EXPECT_EQ(TOVUPFRouterDBUpdate(), version) << DumpLogs();
        EXPECT_EQ(ReadFile("/var/lib/portforward/" + deep.substr(std::strlen("release/"))), "<?php\n");
        ++version;
    }
}

// A database lying in place is copied into a release of its own before anything else, so a
// failure after that point must still show readers the database they had, links and all.
TEST_F(DbUpdate, FailureAfterMovingAnInPlaceDatabaseShowsTheSameDatabase) {
    InstallOld(3);
    // A relative link between two versions of the model. The copy has to keep it as a link that
    // still works from the new place.
    ASSERT_EQ(symlink("1.0", "/var/lib/portforward/routerdb/Old/M1/1.1"), 0);
    // A hard link to a private file, as an unchecked update of old could leave: the copy must
    // not be readable by more users than the file.
    WriteFile("/etc/private", "secret\n", 0600);
    ASSERT_EQ(link("/etc/private", "/var/lib/portforward/routerdb/Old/M1/1.0/helper.php"), 0);
    // The extra file cannot be put in place: the update fails after the move.
    fs::remove("/etc/portforward/routersdk_version");
    // A folder with a file in it stands where the settings file belongs, so putting the new file
    // there must fail.
    WriteFile("/etc/portforward/routersdk_version/keep", "x");
    // Taken before the update, while the database is still a plain folder. Comparing it afterwards
    // shows that readers cannot tell the moved copy from the original.
    auto before = DatabaseView();

    EXPECT_GT(TOVUPFRouterDBUpdate(), 0);
    EXPECT_TRUE(HasLog("cannot put /etc/portforward/routersdk_version in place", LOG_ERR)) << DumpLogs();
    EXPECT_TRUE(HasLog("FAILED, mv from ", LOG_ERR)) << DumpLogs();
    EXPECT_EQ(DatabaseView(), before);
    EXPECT_EQ(ModelsThatFailToLoad(), "");
    struct stat st {};
    ASSERT_EQ(stat("/var/lib/portforward/routerdb/Old/M1/1.0/helper.php", &st), 0);
    // The mode is carried over, so the copy is no easier to read than /etc/private. A link count
    // of 1 shows that it is a file of its own; still tied to the private file, it would have at
    // least 2.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    ExpectNoLeftovers();
}
