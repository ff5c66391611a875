// Updating the router database from a download server: a real HTTP server on 127.0.0.1, real
// wget, tar and mv, and archives signed with keys made by the openssl tool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

#include <openssl/evp.h>

#include <tovu/portforward.h>

#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/syslog_capture.h"

using namespace tovutest;
namespace fs = std::filesystem;

namespace {

const std::string kPub = "/tmp/www/routerdb";  // what the server publishes
const std::string kKeys = "/tmp/keys";
const std::string kStage = "/tmp/stage";
const std::string kVersionFile = "/var/lib/portforward/routerdb_version";
const char *const kWorkFiles[] = {"/tmp/pfRouterdbTmp", "/tmp/routerdb2.tgz", "/tmp/routerdb2.tgz.sig"};

int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(s);
    return port;
}

bool Accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

// Python's standard-library file server over a directory; its request log tells what was fetched.
class FileServer {
public:
    FileServer() = default;
    FileServer(const FileServer &) = delete;
    FileServer &operator=(const FileServer &) = delete;
    ~FileServer() { Stop(); }

    bool Start(const std::string &dir) {
        port_ = FreePort();
        std::string port = std::to_string(port_);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int log = open(kLog, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            dup2(null, 0);
            dup2(log, 1);
            dup2(log, 2);
            execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", port.c_str(),
                  "--directory", dir.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200; ++i) {
            if (Accepts(port_)) { return true; }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    int port() const { return port_; }

    // Published names asked for, in order.
    std::vector<std::string> Requests() const {
        std::vector<std::string> names;
        std::string log = ReadFile(kLog);
        const std::string mark = "\"GET /routerdb/";
        for (std::size_t pos = log.find(mark); pos != std::string::npos; pos = log.find(mark, pos + 1)) {
            std::size_t start = pos + mark.size();
            names.push_back(log.substr(start, log.find(' ', start) - start));
        }
        return names;
    }

private:
    static constexpr const char *kLog = "/tmp/server.log";
    pid_t pid_ = -1;
    int port_ = -1;
};

std::string Base64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void MustRun(const std::vector<std::string> &argv) {
    std::string output;
    ASSERT_EQ(Run(argv, &output), 0) << argv[0] << " " << argv[1] << ": " << output;
}

// An Ed25519 key pair made by the openssl tool, as a database publisher would.
struct KeyPair {
    std::string pem;
    std::string publicBase64;

    void Make(const std::string &dir) {
        fs::create_directories(dir);
        pem = dir + "/key.pem";
        MustRun({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", pem});
        MustRun({"/usr/bin/openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", dir + "/pub.der"});
        std::string der = ReadFile(dir + "/pub.der");
        ASSERT_GE(der.size(), 32u);
        publicBase64 = Base64(der.substr(der.size() - 32));
    }

    void Sign(const std::string &file, const std::string &signature) const {
        MustRun({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", file, "-out", signature});
    }
};

// Every regular file, directory and link below dir, with the contents of the files.
std::map<std::string, std::string> Snapshot(const std::string &dir) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path &p = it->path();
        if (it->is_symlink()) {
            tree[p] = "<link>";
        } else if (it->is_directory()) {
            tree[p] = "<dir>";
        } else {
            tree[p] = ReadFile(p);
        }
    }
    return tree;
}

const char kNewDesc[] = "[router]\ndefault user=admin9\n[PF port page]\nmax rule=4\n";
const char kNewScript[] = "[login]\nhttp://${router_ip}/r9-login\n[logout]\nhttp://${router_ip}/r9-logout\n";

class DbUpdate : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories("/var/lib/portforward");
        fs::create_directories("/etc/portforward");
        ASSERT_NO_FATAL_FAILURE(keys_.Make(kKeys));

        // The archive holds the tree relative to /var/lib/portforward, model files enciphered.
        std::string model = kStage + "/routerdb/Acme/R9";
        WriteFile(model + "/generic", "version=2.0\n");
        for (const char *version : {"2.0", "3.0"}) {
            WriteEnciphered(model + "/" + version + "/router.des", kNewDesc);
            WriteEnciphered(model + "/" + version + "/router.tov", kNewScript);
        }
        fs::create_directories(kPub);
        ASSERT_NO_FATAL_FAILURE(MustRun({"/bin/tar", "-czf", Published("routerdb2.tgz"), "-C", kStage, "routerdb"}));
        ASSERT_NO_FATAL_FAILURE(keys_.Sign(Published("routerdb2.tgz"), Published("routerdb2.tgz.sig")));
        Publish("routerdb_version", "version=5\n");
        Publish("routersdk_version", "version=12\n");
        Publish("router_upnp.db", "upnp-table\n");

        ASSERT_TRUE(server_.Start("/tmp/www"));
        SetDefaultsValue("routerdbpath", "127.0.0.1:" + std::to_string(server_.port()) + "/routerdb");
        SetDefaultsValue("routerdb_sign_pubkey", keys_.publicBase64);
    }

    static std::string Published(const std::string &name) { return kPub + "/" + name; }
    static void Publish(const std::string &name, const std::string &content) { WriteFile(Published(name), content); }
    static void Unpublish(const std::string &name) { fs::remove(Published(name)); }

    // An older database already in place.
    static void InstallOld(int version) {
        WriteFile("/var/lib/portforward/routerdb/Old/M1/1.0/router.des", "old");
        WriteFile("/var/lib/portforward/routerdb/Old/M1/1.0/router.tov", "old");
        WriteFile(kVersionFile, "version=" + std::to_string(version) + "\n");
    }

    static void ExpectNoWorkFiles() {
        for (const char *file : kWorkFiles) { EXPECT_FALSE(FileExists(file)) << file << " left behind"; }
    }

    static bool NewModelUnpacked() { return FileExists(ModelDir("Acme", "R9", "2.0") + "/router.tov"); }

    KeyPair keys_;
    FileServer server_;
};

}  // namespace

TEST_F(DbUpdate, FreshInstallUnpacksTheVerifiedArchiveAndIsUsable) {
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();

    EXPECT_EQ(server_.Requests(), (std::vector<std::string>{"routerdb_version", "routerdb2.tgz", "routerdb2.tgz.sig",
                                                            "routersdk_version", "router_upnp.db"}));
    EXPECT_EQ(ReadFile(kVersionFile), "version=5\n");
    struct stat st {};
    ASSERT_EQ(stat(kVersionFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 5);
    EXPECT_EQ(ReadFile("/etc/portforward/routersdk_version"), "version=12\n");
    EXPECT_EQ(ReadFile("/etc/portforward/router_upnp.db"), "upnp-table\n");
    ExpectNoWorkFiles();
    EXPECT_TRUE(HasLog("starting update router DB version from -1 to 5", LOG_ERR)) << DumpLogs();
    bool success = false;
    for (const LogLine &line : CapturedLogs()) { success |= line.text == "update router DB successfully"; }
    EXPECT_TRUE(success) << DumpLogs();

    PSZLIST list = nullptr;
    ASSERT_EQ(RouterDBList(&list), 2);
    EXPECT_STREQ(TLIBCSzListGet(list, 0), "Acme: R9");
    EXPECT_STREQ(TLIBCSzListGet(list, 1), "Acme: R9(3.0)");
    TLIBCSzListFree(list);

    HashNode *gateway = MakeGateway("192.168.1.1", {{"brand", "Acme"}, {"model", "R9"}, {"version", "2.0"}});
    HashNode *desc = nullptr;
    ListNode *script = nullptr;
    ASSERT_EQ(TOVUPFRouterDBLoadDescAndOpsByIp(gateway, &desc, &script), 0) << DumpLogs();
    EXPECT_STREQ(TOVUPFConfGetValueByKey(desc, "router", "default user"), "admin9");
    ListNode *logout = RouterDBOpsGetSection(script, "logout");
    ASSERT_NE(logout, nullptr);
    EXPECT_STREQ(TLIBCSzListGet(logout->pList, 0), "http://${router_ip}/r9-logout");
    TOVUPFConfFree(desc);
    TOVURouterScriptFree(script);
    TOVUPFConfFree(gateway);
}

TEST_F(DbUpdate, AMachineWithoutDatabaseDirectoriesGetsThem) {
    fs::remove_all("/var/lib/portforward");
    fs::remove_all("/etc/portforward");
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    EXPECT_TRUE(NewModelUnpacked());
    EXPECT_EQ(ReadFile("/etc/portforward/routersdk_version"), "version=12\n");
    ExpectNoWorkFiles();
}

TEST_F(DbUpdate, SignatureMayBeBase64Text) {
    // openssl base64 wraps its output in lines; the line breaks do not matter.
    MustRun({"/usr/bin/openssl", "base64", "-in", Published("routerdb2.tgz.sig"), "-out", "/tmp/sig.b64"});
    Publish("routerdb2.tgz.sig", ReadFile("/tmp/sig.b64"));
    ASSERT_NE(ReadFile(Published("routerdb2.tgz.sig")).size(), 64u);
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    EXPECT_TRUE(NewModelUnpacked());
}

TEST_F(DbUpdate, TextInstalledVersionCountsAsNone) {
    WriteFile(kVersionFile, "version=abc\n");
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 0);
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    EXPECT_TRUE(HasLog("starting update router DB version from 0 to 5", LOG_ERR)) << DumpLogs();
}

struct SdkCase {
    const char *what;
    const char *file;
    bool fetchesUpnp;
};
void PrintTo(const SdkCase &c, std::ostream *os) { *os << c.what; }

class DbUpdateSdk : public DbUpdate, public testing::WithParamInterface<SdkCase> {};

TEST_P(DbUpdateSdk, UpnpTableOnlyForThisLevel) {
    Publish("routersdk_version", GetParam().file);
    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    EXPECT_EQ(FileExists("/etc/portforward/router_upnp.db"), GetParam().fetchesUpnp);
    EXPECT_EQ(ReadFile("/etc/portforward/routersdk_version"), GetParam().file);
    EXPECT_EQ(ReadFile(kVersionFile), "version=5\n");
    ExpectNoWorkFiles();
}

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
    Publish("routerdb_version", "version=" + std::to_string(GetParam().offered) + "\n");
    auto db = Snapshot("/var/lib/portforward");
    auto etc = Snapshot("/etc/portforward");

    EXPECT_EQ(TOVUPFRouterDBUpdate(), 0) << DumpLogs();
    EXPECT_EQ(server_.Requests(), std::vector<std::string>{"routerdb_version"});
    EXPECT_EQ(Snapshot("/var/lib/portforward"), db);
    EXPECT_EQ(Snapshot("/etc/portforward"), etc);
    EXPECT_FALSE(HasLog("starting update")) << DumpLogs();
    ExpectNoWorkFiles();
}

INSTANTIATE_TEST_SUITE_P(Versions, DbUpdateUpToDate,
                         testing::Values(NothingNewer{"Equal", 7, 7}, NothingNewer{"ServerOlder", 9, 7}),
                         [](const testing::TestParamInfo<NothingNewer> &p) { return std::string(p.param.what); });

// A failure before the unpack, or an archive that is not trusted: everything as it was.
struct Untouched {
    const char *what;
    void (*arrange)(FileServer &, const KeyPair &);
    const char *message;
};
void PrintTo(const Untouched &c, std::ostream *os) { *os << c.what; }

class DbUpdateUntouched : public DbUpdate, public testing::WithParamInterface<Untouched> {
protected:
    void Arrange() { GetParam().arrange(server_, keys_); }
};

TEST_P(DbUpdateUntouched, LeavesDatabaseVersionAndSettingsAlone) {
    InstallOld(3);
    ASSERT_NO_FATAL_FAILURE(Arrange());
    auto db = Snapshot("/var/lib/portforward");
    auto etc = Snapshot("/etc/portforward");

    EXPECT_EQ(TOVUPFRouterDBUpdate(), -1);
    EXPECT_TRUE(HasLog(GetParam().message, LOG_ERR)) << DumpLogs();
    EXPECT_EQ(Snapshot("/var/lib/portforward"), db);
    EXPECT_EQ(Snapshot("/etc/portforward"), etc);
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 3);
    EXPECT_FALSE(NewModelUnpacked());
    ExpectNoWorkFiles();
}

namespace {

void TamperKeepingItValid(FileServer &, const KeyPair &) {
    // Byte 4 is the gzip header's time stamp: the tampered archive still unpacks cleanly, so only
    // the signature can stop it.
    std::string archive = ReadFile(kPub + "/routerdb2.tgz");
    archive[4] = static_cast<char>(archive[4] ^ 0x01);
    WriteFile(kPub + "/routerdb2.tgz", archive);
    ASSERT_EQ(Run({"/bin/tar", "-tzf", kPub + "/routerdb2.tgz"}), 0);
}

void SignWithOtherKey(FileServer &, const KeyPair &) {
    KeyPair other;
    ASSERT_NO_FATAL_FAILURE(other.Make("/tmp/otherkeys"));
    ASSERT_NO_FATAL_FAILURE(other.Sign(kPub + "/routerdb2.tgz", kPub + "/routerdb2.tgz.sig"));
}

void SignOtherFile(FileServer &, const KeyPair &keys) {
    ASSERT_NO_FATAL_FAILURE(keys.Sign(kPub + "/routerdb_version", kPub + "/routerdb2.tgz.sig"));
}

void SignGarbage(FileServer &, const KeyPair &keys) {
    WriteFile(kPub + "/routerdb2.tgz", "this is no tar archive\n");
    ASSERT_NO_FATAL_FAILURE(keys.Sign(kPub + "/routerdb2.tgz", kPub + "/routerdb2.tgz.sig"));
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, DbUpdateUntouched,
    testing::Values(
        Untouched{"ServerDown", [](FileServer &s, const KeyPair &) { s.Stop(); }, "cannot contact server"},
        Untouched{"VersionWithoutKey",
                  [](FileServer &, const KeyPair &) { WriteFile(kPub + "/routerdb_version", "build=5\n"); },
                  "cannot get new router db version"},
        Untouched{"VersionNotANumber",
                  [](FileServer &, const KeyPair &) { WriteFile(kPub + "/routerdb_version", "version=abc\n"); },
                  "cannot get server version"},
        Untouched{"VersionZero",
                  [](FileServer &, const KeyPair &) { WriteFile(kPub + "/routerdb_version", "version=0\n"); },
                  "cannot get server version"},
        Untouched{"ArchiveMissing", [](FileServer &, const KeyPair &) { fs::remove(kPub + "/routerdb2.tgz"); },
                  "update upnp router info(1) failed"},
        Untouched{"TamperedArchive", TamperKeepingItValid, "update upnp router info(2) failed"},
        Untouched{"SignatureMissing",
                  [](FileServer &, const KeyPair &) { fs::remove(kPub + "/routerdb2.tgz.sig"); },
                  "update upnp router info(2) failed"},
        Untouched{"SignatureTruncated",
                  [](FileServer &, const KeyPair &) {
                      WriteFile(kPub + "/routerdb2.tgz.sig", ReadFile(kPub + "/routerdb2.tgz.sig").substr(0, 63));
                  },
                  "update upnp router info(2) failed"},
        Untouched{"SignatureOfOtherFile", SignOtherFile, "update upnp router info(2) failed"},
        Untouched{"OtherKey", SignWithOtherKey, "update upnp router info(2) failed"},
        Untouched{"NoKeyConfigured",
                  [](FileServer &, const KeyPair &) { SetDefaultsValue("routerdb_sign_pubkey", ""); },
                  "update upnp router info(2) failed"},
        Untouched{"KeySettingAbsent",
                  [](FileServer &, const KeyPair &) { RemoveDefaultsKey("routerdb_sign_pubkey"); },
                  "update upnp router info(2) failed"},
        Untouched{"KeyNotBase64",
                  [](FileServer &, const KeyPair &) { SetDefaultsValue("routerdb_sign_pubkey", "not*base64"); },
                  "update upnp router info(2) failed"},
        Untouched{"KeyTooShort",
                  [](FileServer &, const KeyPair &) {
                      SetDefaultsValue("routerdb_sign_pubkey", Base64(std::string(31, 'k')));
                  },
                  "update upnp router info(2) failed"},
        // Trusted but broken: tar itself refuses it.
        Untouched{"SignedGarbage", SignGarbage, "update upnp router info(2) failed"}),
    [](const testing::TestParamInfo<Untouched> &p) { return std::string(p.param.what); });

// Failures after the unpack: the new database stays, the installed version does not move.
struct AfterUnpack {
    const char *what;
    const char *missing;
    const char *message;
    const char *sdkFile;  // what routersdk_version holds afterwards, null when it does not matter
};
void PrintTo(const AfterUnpack &c, std::ostream *os) { *os << c.what; }

class DbUpdateAfterUnpack : public DbUpdate, public testing::WithParamInterface<AfterUnpack> {};

TEST_P(DbUpdateAfterUnpack, KeepsTheOldVersionNumber) {
    InstallOld(3);
    Unpublish(GetParam().missing);

    EXPECT_EQ(TOVUPFRouterDBUpdate(), -1);
    EXPECT_TRUE(HasLog(GetParam().message, LOG_ERR)) << DumpLogs();
    EXPECT_TRUE(NewModelUnpacked());
    EXPECT_TRUE(FileExists("/var/lib/portforward/routerdb/Old/M1/1.0/router.des"));
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 3);
    if (GetParam().sdkFile != nullptr) {
        EXPECT_EQ(ReadFile("/etc/portforward/routersdk_version"), GetParam().sdkFile);
    }
    EXPECT_EQ(ReadFile("/etc/portforward/router_upnp.db"), "");
    ExpectNoWorkFiles();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbUpdateAfterUnpack,
    testing::Values(AfterUnpack{"SdkLevelMissing", "routersdk_version", "update upnp router info(3) failed", nullptr},
                    AfterUnpack{"UpnpTableMissing", "router_upnp.db", "udate upnp router info(4) failed",
                                "version=12\n"}),
    [](const testing::TestParamInfo<AfterUnpack> &p) { return std::string(p.param.what); });

struct InstallCase {
    const char *what;
    const char *blocker;  // directory created in the way of the version file
    int result;           // -2: the mover's non-zero status
    const char *message;
};
void PrintTo(const InstallCase &c, std::ostream *os) { *os << c.what; }

class DbUpdateInstall : public DbUpdate, public testing::WithParamInterface<InstallCase> {};

TEST_P(DbUpdateInstall, VersionFileInstallProblems) {
    fs::create_directories(GetParam().blocker);
    int rc = TOVUPFRouterDBUpdate();
    if (GetParam().result == -2) {
        EXPECT_GT(rc, 0);
        EXPECT_TRUE(HasLog("FAILED, mv from /tmp/pfRouterdbTmp to /var/lib/portforward/routerdb_version, err=" +
                               std::to_string(rc),
                           LOG_ERR))
            << DumpLogs();
    } else {
        EXPECT_EQ(rc, GetParam().result);
        EXPECT_TRUE(HasLog(GetParam().message, LOG_ERR)) << DumpLogs();
    }
    EXPECT_TRUE(NewModelUnpacked());
    ExpectNoWorkFiles();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DbUpdateInstall,
    // mv cannot put a file over a directory; into an empty directory it moves the file, which
    // then cannot be read back as the version file.
    testing::Values(InstallCase{"MoveFails", "/var/lib/portforward/routerdb_version/pfRouterdbTmp", -2, nullptr},
                    InstallCase{"NotReadableAfterMove", "/var/lib/portforward/routerdb_version", 0,
                                "cannot router info"}),
    [](const testing::TestParamInfo<InstallCase> &p) { return std::string(p.param.what); });

// wget is wrapped to record what it finds at its output name before it writes there.
TEST_F(DbUpdate, PlantedLinksAreReplacedByPrivateFiles) {
    for (const char *file : kWorkFiles) {
        std::string victim = std::string("/etc/victim") + std::strrchr(file, '/');
        WriteFile(victim, "keep");
        ASSERT_EQ(symlink(victim.c_str(), file), 0);
    }
    fs::copy_file("/usr/bin/wget", "/usr/bin/wget-real", fs::copy_options::overwrite_existing);
    struct Restore {
        ~Restore() { fs::rename("/usr/bin/wget-real", "/usr/bin/wget"); }
    } restore;
    WriteFile("/usr/bin/wget",
              "#!/bin/sh\n"
              "for target; do :; done\n"
              "/usr/bin/stat -c '%n %a %F' \"$target\" >> /tmp/wget-targets.log\n"
              "exec /usr/bin/wget-real \"$@\"\n",
              0755);

    EXPECT_EQ(TOVUPFRouterDBUpdate(), 5) << DumpLogs();
    std::string seen = ReadFile("/tmp/wget-targets.log");
    for (const char *file : kWorkFiles) {
        EXPECT_NE(seen.find(std::string(file) + " 600 regular empty file\n"), std::string::npos) << seen;
        std::string victim = std::string("/etc/victim") + std::strrchr(file, '/');
        EXPECT_EQ(ReadFile(victim), "keep");
    }
    ExpectNoWorkFiles();
}

TEST(DbVersion, InstalledVersionFile) {
    struct Case {
        const char *content;  // null: no file
        int version;
    };
    for (const Case &c : {Case{nullptr, -1}, Case{"other=1\n", -1}, Case{"version=12\n", 12},
                          Case{"version=abc\n", 0}, Case{"version = 7x\n", 7}}) {
        SCOPED_TRACE(c.content != nullptr ? c.content : "no file");
        fs::remove(kVersionFile);
        if (c.content != nullptr) { WriteFile(kVersionFile, c.content); }
        ClearLogs();
        EXPECT_EQ(TOVUPFRouterDBVersionGet(), c.version);
        EXPECT_EQ(HasLog("cannot get router db version", LOG_ERR), c.version == -1) << DumpLogs();
    }
}
