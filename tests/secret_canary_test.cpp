// The router password must not get out: whole runs against every kind of router, with debug
// output on and off, after a router database update, each with a password of its own that
// cannot turn up by chance. Afterwards it must be in no log line, nothing printed, no command
// line or environment of any program the library started, and no file under /tmp,
// /etc/portforward or /var/lib/portforward other than its stored (enciphered) form.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <openssl/evp.h>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/routerdb_files.h"
#include "support/sim_router_process.h"
#include "support/syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using tovutest::FileExists;
using tovutest::ReadFile;
using tovutest::WriteFile;

constexpr const char *kRouterFile = tovu::paths::kRouterConf;
constexpr const char *kRecordDir = "/var/tmp/exec-record";
constexpr const char *kPublished = "/var/tmp/canary-www";
const char *const kTrees[] = {"/tmp", "/etc/portforward", "/var/lib/portforward"};

constexpr const char *kRules =
    "[web]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=8080\nr_port=80\nprotocol name=tcp\n"
    "[torrent]\nenabled=1\nr_ip=127.0.0.1\ns_port=6881-6889\nr_port=16881-16889\nprotocol name=all\n";

// What a leak could look like: the password itself, its first word (which survives any quoting
// or escaping), percent-encoded as in a query, and the basic-authentication credentials that curl
// builds from it.
std::vector<std::string> Forms(const std::string &password) {
    std::string encoded;
    for (unsigned char c : password) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
    }
    std::string credentials = "admin:" + password;
    std::string basic(4 * ((credentials.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(basic.data()),
                            reinterpret_cast<const unsigned char *>(credentials.data()),
                            static_cast<int>(credentials.size()));
    basic.resize(static_cast<std::size_t>(n));
    return {password, password.substr(0, password.find(' ')), encoded, basic};
}

// Which form of the password text holds, or an empty text.
std::string LeakIn(const std::string &text, const std::vector<std::string> &forms) {
    for (const auto &form : forms) {
        if (text.find(form) != std::string::npos) { return form; }
    }
    return {};
}

std::string Printable(const std::string &bytes) {
    std::string out;
    for (char c : bytes) { out += c == '\0' ? ' ' : c; }
    return out;
}

// Every program the library may start is replaced by a stand-in that records its command line
// and environment, looks through the watched trees for the password while the library is
// waiting for it (so that short-lived files are seen too), and then runs the real program, kept
// aside. bash, not sh, runs the stand-ins, since /bin/sh is one of them.
class ExecRecorder {
public:
    struct Start {
        std::string program;
        std::string cmdline;  // NUL-separated, as in /proc/<pid>/cmdline
        std::string environment;
        std::string filesWithPassword;
    };

    explicit ExecRecorder(const std::vector<std::string> &forms) {
        std::error_code ec;
        fs::remove_all(kRecordDir, ec);
        fs::create_directories(kRecordDir);
        std::string needles;
        for (const auto &f : forms) { needles += f + "\n"; }
        WriteFile(std::string(kRecordDir) + "/needles", needles, 0600);
        std::string trees;
        for (const char *t : kTrees) { trees += std::string(" ") + t; }
        for (const char *program : {"/usr/bin/curl", "/usr/bin/wget", "/bin/tar", "/bin/gzip", "/bin/mv",
                                    "/bin/touch", "/usr/bin/php", "/bin/sh"}) {
            std::string real = std::string(program) + ".canary-real";
            if (!FileExists(program) || std::rename(program, real.c_str()) != 0) { continue; }
            kept_.push_back(program);
            WriteFile(program,
                      std::string("#!/bin/bash\n"
                                  "d=") + kRecordDir + "\n"
                                  "r=\"$d/$$.$RANDOM$RANDOM\"\n"
                                  "printf '%s' \"$0\" > \"$r.program\"\n"
                                  "cat /proc/$$/cmdline > \"$r.cmdline\"\n"
                                  "cat /proc/$$/environ > \"$r.environ\"\n"
                                  "find" + trees + " \\( -path '" TOVU_SOURCE_DIR "' -o -path '" TOVU_BUILD_DIR
                                  "' \\) -prune -o -type f -print0 2>/dev/null | xargs -0r grep -laF -f \"$d/needles\""
                                  " > \"$r.found\" 2>/dev/null\n"
                                  "exec -a \"$0\" " + real + " \"$@\"\n",
                      0755);
        }
    }
    ~ExecRecorder() {
        for (const auto &program : kept_) { std::rename((program + ".canary-real").c_str(), program.c_str()); }
    }
    ExecRecorder(const ExecRecorder &) = delete;
    ExecRecorder &operator=(const ExecRecorder &) = delete;

    std::vector<Start> Starts() const {
        std::vector<Start> starts;
        for (const auto &entry : fs::directory_iterator(kRecordDir)) {
            std::string path = entry.path().string();
            if (entry.path().extension() != ".program") { continue; }
            std::string base = path.substr(0, path.size() - 8);
            starts.push_back({ReadFile(path), ReadFile(base + ".cmdline"), ReadFile(base + ".environ"),
                              ReadFile(base + ".found")});
        }
        return starts;
    }

    static int Count(const std::vector<Start> &starts, const std::string &program) {
        int n = 0;
        for (const auto &s : starts) { n += s.program == program ? 1 : 0; }
        return n;
    }

private:
    std::vector<std::string> kept_;
};

// Standard output and standard error of this process, into a file outside the watched trees.
class OutputCapture {
public:
    OutputCapture() {
        std::fflush(stdout);
        std::fflush(stderr);
        int fd = open(kPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        for (int target : {1, 2}) {
            saved_[target - 1] = dup(target);
            dup2(fd, target);
        }
        close(fd);
    }
    std::string Finish() {
        std::fflush(stdout);
        std::fflush(stderr);
        for (int target : {1, 2}) {
            dup2(saved_[target - 1], target);
            close(saved_[target - 1]);
        }
        return ReadFile(kPath);
    }

private:
    static constexpr const char *kPath = "/var/tmp/canary-output.txt";
    int saved_[2] = {-1, -1};
};

// Every file below the trees that holds a form of the password, with the form found.
std::vector<std::string> FilesWithPassword(const std::vector<std::string> &forms) {
    std::vector<std::string> found;
    for (const char *tree : kTrees) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(tree, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // A checkout below /tmp is seen inside too; it holds the canary as test source.
            if (it->path() == TOVU_SOURCE_DIR || it->path() == TOVU_BUILD_DIR) {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file()) { continue; }
            std::string leak = LeakIn(ReadFile(it->path()), forms);
            if (!leak.empty()) { found.push_back(it->path().string() + " holds [" + leak + "]"); }
        }
    }
    return found;
}

// Publishes the sample router database as a signed update, the way the download server offers it.
bool PublishDatabase(tovutest::HttpServer &server) {
    std::error_code ec;
    fs::remove_all(kPublished, ec);
    fs::create_directories(kPublished);
    std::string archive = std::string(kPublished) + "/routerdb2.tgz";
    // The archive holds one folder: the database tree with its version and the extra files.
    const std::string staged = std::string(kPublished) + ".stage";
    fs::remove_all(staged, ec);
    fs::create_directories(staged + "/release");
    fs::copy(TOVU_BUILD_DIR "/routerdb", staged + "/release/routerdb", fs::copy_options::recursive, ec);
    if (ec) { return false; }
    WriteFile(staged + "/release/routerdb_version", "version=5\n");
    WriteFile(staged + "/release/routersdk_version", "version=12\n");
    WriteFile(staged + "/release/router_upnp.db", "upnp-table\n");
    if (tovutest::Run({"/bin/tar", "-czf", archive, "-C", staged, "release"}) != 0) { return false; }

    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::string data = ReadFile(archive);
    unsigned char publicKey[32];
    std::size_t publicLen = sizeof publicKey;
    unsigned char signature[64];
    std::size_t signatureLen = sizeof signature;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = key != nullptr && ctx != nullptr && EVP_PKEY_get_raw_public_key(key, publicKey, &publicLen) == 1 &&
              EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, signature, &signatureLen, reinterpret_cast<const unsigned char *>(data.data()),
                             data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) { return false; }
    char publicBase64[64] = {};
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(publicBase64), publicKey, static_cast<int>(publicLen));

    server.AddPage("routerdb2.tgz.sig", std::string(reinterpret_cast<char *>(signature), signatureLen));
    server.AddPage("routerdb_version", "version=5\n");
    tovutest::SetDefaultsValue("routerdbpath", "127.0.0.1:" + std::to_string(server.Port()) + "/page");
    tovutest::SetDefaultsValue("routerdb_sign_pubkey", publicBase64);
    return true;
}

struct Target {
    const char *name;
    const char *personality;
    const char *model;     // empty: the local router, whose files lie in the clear
    const char *password;  // every printable character that is not a letter or digit, blanks,
                           // "${pass}" and "%s": awkward in queries, config files, module calls
                           // and formats
};

void PrintTo(const Target &t, std::ostream *os) { *os << t.name; }

const Target kTargets[] = {
    {"BasicAuth", "a", "basic100", R"(Cn4ry-bas !"#$%&'()*+,-./:;<=>?@[\]^_`{|}~ ${pass} %s%25 7Hd)"},
    {"FormLogin", "b", "form200", R"(Cn4ry-frm !"#$%&'()*+,-./:;<=>?@[\]^_`{|}~ ${pass} %s%25 2Wx)"},
    {"DigestBatch", "c", "batch300", R"(Cn4ry-dig !"#$%&'()*+,-./:;<=>?@[\]^_`{|}~ ${pass} %s%25 9Lp)"},
    {"LocalRouter", "a", "", R"(Cn4ry-loc !"#$%&'()*+,-./:;<=>?@[\]^_`{|}~ ${pass} %s%25 4Rk)"},
};

class SecretCanary : public testing::TestWithParam<std::tuple<Target, bool>> {
protected:
    void SetUp() override {
        if (!FileExists("/bin/bash")) { GTEST_SKIP() << "the recording stand-ins need /bin/bash"; }
        const Target &target = std::get<0>(GetParam());
        tovutest::HttpServerOptions serverOptions;
        serverOptions.pageDir = kPublished;
        ASSERT_TRUE(server_.Start(serverOptions));
        ASSERT_TRUE(PublishDatabase(server_));

        fs::create_directories("/var/lib/portforward");
        if (*target.model == '\0') {
            fs::copy_file(TOVU_SOURCE_DIR "/data/localrouter/router.des", "/var/lib/portforward/router.des");
            fs::copy_file(TOVU_SOURCE_DIR "/data/localrouter/router.tov", "/var/lib/portforward/router.tov");
        }
        char stored[4096] = {};
        ASSERT_NE(TLIBCCryptSzEncrypt(target.password, stored, sizeof stored), 0);
        std::string gateway = "[127.0.0.1]\n";
        if (*target.model != '\0') {
            gateway += std::string("brand=samplenet\nmodel=") + target.model + "\nversion=1.0\n";
        }
        gateway += "conn_type=http\nconn_port=8080\nuse_custom_account=on\nuser=admin\n";
        gateway += "pass=" + std::string(stored) + "\n";
        WriteFile(kRouterFile, gateway);
        WriteFile("/etc/portforward/rule.conf", kRules);

        // The router gets the password on its command line from the test, not from the library,
        // and keeps its state in /var/tmp: neither is watched.
        tovutest::SimRouterOptions routerOptions;
        routerOptions.personality = target.personality;
        routerOptions.password = target.password;
        ASSERT_TRUE(router_.Start(routerOptions));
    }

    tovutest::HttpServer server_;
    tovutest::SimRouter router_;
};

TEST_P(SecretCanary, PasswordStaysInItsStoredForm) {
    const auto &[target, debug] = GetParam();
    const std::vector<std::string> forms = Forms(target.password);
    const std::string storedSettings = ReadFile(kRouterFile);

    int updated = 0;
    int applied = -1;
    std::vector<std::string> filesAfterRun;
    std::string lines, printed;
    std::vector<ExecRecorder::Start> starts;
    {
        ExecRecorder recorder(forms);
        OutputCapture capture;
        updated = TOVUPFRouterDBUpdate();
        TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
        options.szRouter = "127.0.0.1";
        options.szSrcIp = "192.168.1.10";
        options.blDebug = debug ? 1 : 0;
        FILE *out = std::tmpfile();
        options.pSteps = out;
        // The steps as records, and the last error, are what callers show too.
        std::string records;
        options.pStepUser = &records;
        options.pfnStep = [](const TOVUPFStep *step, void *user) {
            *static_cast<std::string *>(user) += std::string(step->szText) + "\n" + step->szRule + "\n";
        };
        TOVUPFApplyReport *report = nullptr;
        applied = TOVUPFApplyRouter(&options, &report);
        lines += records + TOVUPFErrorLast()->szMessage + "\n";
        filesAfterRun = FilesWithPassword(forms);
        std::rewind(out);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) { lines.append(buf, n); }
        std::fclose(out);
        if (report != nullptr) {
            lines += report->szError;
            for (int i = 0; i < report->nRules; ++i) {
                const TOVUPFRuleReport *r = TOVUPFApplyReportRule(report, i);
                lines += std::string("\n") + r->szRule + ": " + r->szReason;
            }
        }
        TOVUPFApplyReportFree(report);
        printed = capture.Finish();
        starts = recorder.Starts();
    }

    // The whole road was taken, so the password was used everywhere it is used, debug output
    // or not.
    ASSERT_EQ(updated, 5) << tovutest::DumpLogs();
    ASSERT_EQ(applied, TOVUPF_APPLY_OK) << lines << tovutest::DumpLogs();
    // Authentication challenges aside, every request came from a curl that was recorded.
    int answered = 0;
    for (const auto &request : router_.Requests()) { answered += request.ends_with(" 401") ? 0 : 1; }
    EXPECT_GE(ExecRecorder::Count(starts, "/usr/bin/curl"), answered);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(ExecRecorder::Count(starts, "/usr/bin/wget"), 3);
    EXPECT_EQ(ExecRecorder::Count(starts, "/bin/tar"), 1);
    // Only the local router's debug output prints anything.
    if (debug && *target.model == '\0') {
        EXPECT_NE(printed.find("pass=********"), std::string::npos) << printed;
    } else {
        EXPECT_EQ(printed, "");
    }

    for (const auto &line : tovutest::CapturedLogs()) {
        EXPECT_EQ(LeakIn(line.text, forms), "") << "log line: " << line.text;
    }
    EXPECT_EQ(LeakIn(printed, forms), "") << "printed:\n" << printed;
    EXPECT_EQ(LeakIn(lines, forms), "") << lines;
    for (const auto &start : starts) {
        EXPECT_EQ(LeakIn(start.cmdline, forms), "") << "command line: " << Printable(start.cmdline);
        EXPECT_EQ(LeakIn(start.environment, forms), "")
            << start.program << " environment: " << Printable(start.environment);
        EXPECT_EQ(start.filesWithPassword, "") << "while " << Printable(start.cmdline) << " ran";
    }
    EXPECT_EQ(filesAfterRun, std::vector<std::string>{});
    EXPECT_EQ(ReadFile(kRouterFile), storedSettings);
}

INSTANTIATE_TEST_SUITE_P(Routers, SecretCanary, testing::Combine(testing::ValuesIn(kTargets), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<Target, bool>> &param) {
                             return std::string(std::get<0>(param.param).name) +
                                    (std::get<1>(param.param) ? "_Debug" : "_Quiet");
                         });

}  // namespace
