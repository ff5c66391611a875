// Publishing a release with pfctl and installing it on an appliance: keys made by the openssl
// tool, the archive served over HTTP to the real wget, gzip and tar.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <tovu/portforward.h>

#include "support/db_publish.h"
#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/sim_router_process.h"
#include "support/syslog_capture.h"

using namespace tovutest;
namespace fs = std::filesystem;

namespace {

// Runs the pfctl program end to end: a release folder is signed and packed into a folder that a
// local HTTP server offers, and pfctl then fetches it back and installs it. The fixture makes the
// keys, the release and the server, and points routerdbpath at that server. Publish must run
// before an update, since it also stores the public key that the updater checks signatures
// against. The refusal test stops at publishing and looks at the exit code, the message and the
// output folder. The paths are fixed, so two of these tests cannot share one file system at the
// same time.
const std::string kDir = "/tmp/publisher/release";
const std::string kOut = "/tmp/www/routerdb";

// The tests rely on three results: 0 when the command did its work, 1 when the release or the key
// is refused, 2 when the command line itself is wrong.
int Pfctl(const std::vector<std::string> &args, std::string *output) {
    std::vector<std::string> argv{PFCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, output);
}

class DbPublish : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(keys_.Make("/tmp/publisher/keys", &error)) << error;
        std::error_code ec;
        fs::create_directories(kDir);
        // The recursive copy makes the last folder of its target but not the parents, so kDir has
        // to exist first. The error goes into ec and becomes a test message instead of an
        // exception.
        fs::copy(TOVU_BUILD_DIR "/routerdb", kDir + "/routerdb", fs::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ec.message();
        WriteFile(kDir + "/routersdk_version", "version=12\n");
        WriteFile(kDir + "/router_upnp.db", "upnp-table\n");
        fs::create_directories(kOut);
        ASSERT_TRUE(server_.Start("/tmp/www"));
        SetDefaultsValue("routerdbpath", "127.0.0.1:" + std::to_string(server_.port()) + "/routerdb");
    }

    // Publishes kDir as version and trusts the key that pfctl reports.
    void Publish(int version) {
        std::string out;
        ASSERT_EQ(Pfctl({"db", "publish", kDir, "--key", keys_.pem, "--version", std::to_string(version), "-o", kOut}, &out),
                  0)
            << out;
        std::string mark = "routerdb_sign_pubkey=";
        std::size_t at = out.find(mark);
        ASSERT_NE(at, std::string::npos) << out;
        // Takes what stands between the mark and the line end. With the 21-character mark at
        // offset 10 and the line end at 35, the key starts at 31 and is 35 - 10 - 21 = 4
        // characters long. Without a line end the length becomes huge and substr takes the rest.
        std::string reported = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
        EXPECT_EQ(reported, keys_.publicBase64);
        SetDefaultsValue("routerdb_sign_pubkey", reported);
    }

    KeyPair keys_;
    FileServer server_;
};

}  // namespace

TEST_F(DbPublish, PublishedReleaseInstallsAndLoads) {
    ASSERT_NO_FATAL_FAILURE(Publish(5));
    // The signature is an ordinary one over the archive: the openssl tool accepts it too.
    std::string out;
    EXPECT_EQ(tovutest::Run({"/usr/bin/openssl", "pkeyutl", "-verify", "-rawin", "-inkey", keys_.pem, "-in",
                   kOut + "/routerdb2.tgz", "-sigfile", kOut + "/routerdb2.tgz.sig"},
                  &out),
              0)
        << out;
    EXPECT_EQ(ReadFile(kOut + "/routerdb_version"), "version=5\n");

    ASSERT_EQ(Pfctl({"db", "update"}, &out), 0) << out << DumpLogs();
    EXPECT_NE(out.find("updated to version 5"), std::string::npos) << out;
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 5);
    EXPECT_EQ(ReadFile("/etc/portforward/router_upnp.db"), "upnp-table\n");
    EXPECT_EQ(ModelsThatFailToLoad(), "");
    ASSERT_EQ(Pfctl({"models"}, &out), 0) << out;
    EXPECT_NE(out.find("samplenet: basic100"), std::string::npos) << out;
    EXPECT_EQ(UpdateLeftovers(), std::vector<std::string>{});
}

TEST_F(DbPublish, OlderReleaseNeedsAllowDowngrade) {
    ASSERT_NO_FATAL_FAILURE(Publish(5));
    std::string out;
    ASSERT_EQ(Pfctl({"db", "update"}, &out), 0) << out;
    // Overwrites the offer while version 5 stays installed. An older offer is no error: the plain
    // update exits with 0 and keeps 5.
    ASSERT_NO_FATAL_FAILURE(Publish(3));
    ASSERT_EQ(Pfctl({"db", "update"}, &out), 0) << out;
    EXPECT_NE(out.find("up to date (version 5)"), std::string::npos) << out;
    ASSERT_EQ(Pfctl({"db", "update", "--allow-downgrade"}, &out), 0) << out;
    EXPECT_NE(out.find("updated to version 3"), std::string::npos) << out;
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 3);
}

TEST_F(DbPublish, RefusesWhatAppliancesWouldRefuse) {
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas cannot capture. They reach kDir because it has
        // namespace scope; the local key goes into args instead.
        void (*arrange)();
        std::vector<std::string> args;  // after "db publish"
        int rc;
        const char *says;
    };
    const std::string key = keys_.pem;
    const Case cases[] = {
        {"link", [] { fs::create_symlink("/etc/passwd", kDir + "/routerdb/samplenet/passwd"); },
         {kDir, "--key", key, "--version", "5"}, 1, "only plain files and folders"},
        {"stray top file", [] { WriteFile(kDir + "/notes.txt", "x"); }, {kDir, "--key", key, "--version", "5"}, 1,
         "a release holds only"},
        {"no sdk level", [] { fs::remove(kDir + "/routersdk_version"); }, {kDir, "--key", key, "--version", "5"}, 1,
         "routersdk_version is missing"},
        {"not a key", [] {}, {kDir, "--key", kDir + "/router_upnp.db", "--version", "5"}, 1, "not an Ed25519"},
        {"no version", [] {}, {kDir, "--key", key}, 2, "--version"},
        {"version zero", [] {}, {kDir, "--key", key, "--version", "0"}, 2, "above 0"},
        {"option of another command", [] {}, {"--allow-downgrade", kDir, "--key", key, "--version", "5"}, 2,
         "does not belong"},
        // Beyond what an appliance with default settings takes: every such appliance would refuse it.
        {"more files than the default",
         [] {
             const std::string many = kDir + "/routerdb/samplenet/basic100/1.0/many";
             fs::create_directories(many);
             for (int i = 0; i < 100000; ++i) { close(open((many + "/" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644)); }
         },
         {kDir, "--key", key, "--version", "5"}, 1, "takes at most 100000 (routerdb_max_files) and would refuse it"},
        {"more bytes than the default",
         [] {
             int fd = open((kDir + "/routerdb/samplenet/basic100/1.0/big.php").c_str(), O_CREAT | O_WRONLY, 0644);
             // Gives the file a length of 268435457 bytes, one more than 256 MiB, without writing
             // that much data.
             EXPECT_EQ(ftruncate(fd, (256LL << 20) + 1), 0);
             close(fd);
         },
         {kDir, "--key", key, "--version", "5"}, 1, "(routerdb_max_unpacked) and would refuse it"},
    };
    // Each case starts from a rebuilt release, because the one before left its link, stray file or
    // missing file behind. The output folder is emptied too, so that the last check speaks for
    // this case alone.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string scratch;
        tovutest::Run({"/bin/rm", "-rf", kDir}, &scratch);
        std::error_code ec;
        fs::create_directories(kDir);
        fs::copy(TOVU_BUILD_DIR "/routerdb", kDir + "/routerdb", fs::copy_options::recursive, ec);
        WriteFile(kDir + "/routersdk_version", "version=12\n");
        WriteFile(kDir + "/router_upnp.db", "upnp-table\n");
        c.arrange();
        fs::remove_all(kOut);
        fs::create_directories(kOut);
        std::vector<std::string> args{"db", "publish"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(Pfctl(args, &out), c.rc) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_TRUE(fs::is_empty(kOut)) << "something was published";
    }
}

// The defaults take a database of 10,000 models: published, fetched, checked, unpacked and every
// model loaded, with nothing in the defaults file changed.
TEST_F(DbPublish, TenThousandModelsGoThroughWithTheDefaults) {
    const std::string tree = kDir + "/routerdb";
    const std::string sample = tree + "/samplenet/basic100/1.0";
    for (int b = 0; b < 100; ++b) {
        for (int m = 0; m < 100; ++m) {
            const std::string model = tree + "/brand" + std::to_string(b) + "/model" + std::to_string(m);
            // The 10,000 models bring 30,000 files and 20,100 folders (100 brands, 10,000 models,
            // 10,000 versions). These 50,100 entries stay below the default limit of 100,000 that
            // the refusal test runs into.
            fs::create_directories(model + "/1.0");
            fs::copy_file(sample + "/router.des", model + "/1.0/router.des");
            fs::copy_file(sample + "/router.tov", model + "/1.0/router.tov");
            WriteFile(model + "/generic", "version=1.0\n");
        }
    }
    ASSERT_NO_FATAL_FAILURE(Publish(7));
    std::string out;
    ASSERT_EQ(Pfctl({"db", "update"}, &out), 0) << out << DumpLogs();
    EXPECT_EQ(TOVUPFRouterDBVersionGet(), 7);
    ASSERT_EQ(Pfctl({"models"}, &out), 0);
    std::size_t listed = 0;
    for (const std::string &line : tovutest::Lines(out)) { listed += line.find("brand") != std::string::npos ? 1 : 0; }
    EXPECT_EQ(listed, 10000u) << out.substr(0, 400);
    EXPECT_NE(out.find("brand99: model99"), std::string::npos);
}
