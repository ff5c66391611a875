// Work files at fixed names in a shared /tmp, with the name planted beforehand by someone else:
// a symlink to a victim file, or a file of another user that anyone may write. Whoever runs the
// library (root, or a plain user who cannot remove the plant) must never write through the plant
// and must either get the job done or fail with an error message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "support/files.h"
#include "support/programs.h"
#include "support/routerdb_files.h"
#include "support/syslog_capture.h"

using tovutest::ReadFile;
using tovutest::WriteFile;

namespace {

namespace fs = std::filesystem;

// Differs from both callers' ids, 0 and 2000, so an ownership check can tell a planted file from
// one that the caller made.
constexpr uid_t kForeignUid = 65534;
constexpr uid_t kPlainUser = 2000;
// Holds the server's script, port file and web root, the signing keys, the victim and the
// intermediate file of the cipher round trip.
constexpr char kWorkDir[] = "/opt/tovu-hostile";
constexpr char kVictim[] = "/opt/tovu-hostile/victim/secret";
// Both look like cookie lines, so a header file read through the plant would send them on.
constexpr char kVictimText[] = "Set-Cookie: victim=1\n";
// The cookie name differs from the victim's, so the text in a failure message shows which plant it
// came from.
constexpr char kForeignText[] = "Set-Cookie: foreign=1\n";
// Offered by the server, repeated inside the archive and expected back from the update, so all
// three places must use this constant.
constexpr int kDbVersion = 5;

// Set in SetUp before the scenario's child is forked, so the child inherits it. Zero means that
// the server has not reported its port.
int gPort = 0;

// Reads gPort at the time of the call, so it gives a usable address only once the server is up.
std::string Url(const char *path) { return "http://127.0.0.1:" + std::to_string(gPort) + path; }

// Must be called in the process that runs the operation: after a fork getpid() gives another
// number, and the plant would sit at a name the library never uses. In process 4321,
// "/tmp/pfHeader" becomes "/tmp/pfHeader.4321".
std::string WithPid(const char *base) { return std::string(base) + "." + std::to_string(getpid()); }

bool Contains(const std::string &text, const char *needle) { return text.find(needle) != std::string::npos; }

// Router stand-in and download server in one: a login that sets a cookie, a page with a hidden
// input, a page that echoes the cookies it got, and the database files under /db.
constexpr char kServer[] = R"PY(
import http.server, os, sys
root, portfile = sys.argv[1], sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def log_message(self, *a):
        pass
    def reply(self, body, cookie=None):
        data = body.encode()
        self.send_response(200)
        if cookie:
            self.send_header('Set-Cookie', cookie)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        if self.path.startswith('/login'):
            return self.reply('login ok\n', 'sid=fresh')
        if self.path.startswith('/plain'):
            return self.reply('plain body\n')
        if self.path.startswith('/page'):
            return self.reply('<form><input type="hidden" name="token" value="t0k3n"></form>\n')
        if self.path.startswith('/echo'):
            return self.reply('cookie=[%s]\n' % self.headers.get('Cookie', ''))
        return super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
with open(portfile + '.new', 'w') as f:
    f.write(str(server.server_port))
os.rename(portfile + '.new', portfile)
server.serve_forever()
)PY";

// A settings section that sends the library's requests to the test server. The caller frees it
// with TOVUPFConfFree.
HashNode *Gateway() {
    HashNode *gw = TOVUPFHashNodeNew(nullptr, "127.0.0.1");
    TLIBCSzHashSetValue(&gw->pHash, "conn_type", "http");
    TLIBCSzHashSetValue(&gw->pHash, "conn_port", std::to_string(gPort).c_str());
    return gw;
}

// A section without keys: the requests here need a description to pass along but no settings in
// it. The caller frees it.
HashNode *Description() { return TOVUPFHashNodeNew(nullptr, "global"); }

// ---------------------------------------------------------------- the operations

bool Progress() {
    // The total for the progress line: with 3 reported below, the file must read "add=3/4", which
    // ProgressDone compares.
    gRouterVar.nAddTotal = 4;
    TOVUPFInit();
    TOVUPFReportProgress("PF add port", 3);
    // Success is judged by the absence of this message, so the captured log has to be emptied
    // before the operation starts.
    return !tovutest::HasLog("open progress status failed");
}

// The container is the command line, program first. It is freed whether or not the run succeeded.
bool Output() {
    ParamContainer *c = TOVUPFCreateParamContainer();
    TOVUPFPushParam(c, "/usr/bin/curl");
    TOVUPFPushParam(c, Url("/plain").c_str());
    bool ok = TOVUPFCurlRunParamContainer(c, "/tmp/pfOutput") == 0;
    TOVUPFFreeParamContainer(c);
    return ok;
}

// Has the library build the curl command from the URL and then runs it; the && keeps a command
// that could not be built from being run. All three objects are freed on both outcomes.
bool Request(const char *job, const char *path) {
    HashNode *gw = Gateway();
    HashNode *desc = Description();
    ParamContainer *c = nullptr;
    bool ok = TOVUPFCGIUrlToCurlCmd(Url(path).c_str(), &c, gw, desc, job) == 0 &&
              TOVUPFCurlRunParamContainer(c, "/tmp/pfOutput") == 0;
    TOVUPFFreeParamContainer(c);
    TOVUPFConfFree(desc);
    TOVUPFConfFree(gw);
    return ok;
}

// The server answers with the cookie sid=fresh, which LoginDone then looks for in the header file.
bool Login() { return Request("login", "/login"); }
// No login comes before this in the process, so the planted header file is the one place from
// which a cookie could reach the echo page.
bool CookieRequest() { return Request("logout", "/echo"); }

bool WebPage() {
    HashNode *gw = Gateway();
    HashNode *desc = Description();
    bool ok = TOVUPFModuleWebPageGet(Url("/page").c_str(), gw, desc, "logout") == 0;
    TOVUPFConfFree(desc);
    TOVUPFConfFree(gw);
    return ok;
}

// Any result other than the offered version counts as a failure. Three cases share this operation
// and differ only in which of the update's old names is planted.
bool DbUpdate() { return TOVUPFRouterDBUpdate() == kDbVersion; }

// The plant of the cipher case goes to this path with the process id appended, so the source and
// the planted name must share this base.
std::string CipherSource() { return "/tmp/enc.conf"; }

// The machine is its own inverse: running the output through it again gives the input back.
bool Cipher() {
    // The result is an open stream that the caller closes. It is rewound before reading, so the
    // whole content is taken wherever its position stands.
    FILE *once = TOVUPFFileCrypt(CipherSource().c_str());
    if (once == nullptr) { return false; }
    std::string mid;
    std::rewind(once);
    // An int holds the character because an enciphered byte of 0xFF must stay distinct from EOF,
    // or the text would end early.
    for (int ch; (ch = std::fgetc(once)) != EOF;) { mid += static_cast<char>(ch); }
    std::fclose(once);
    // The user id in the name keeps the callers apart: root writes user-0.enc and the plain user
    // user-2000.enc, so neither has to overwrite a file owned by the other.
    const std::string back = std::string(kWorkDir) + "/user-" + std::to_string(geteuid()) + ".enc";
    WriteFile(back, mid);
    FILE *twice = TOVUPFFileCrypt(back.c_str());
    if (twice == nullptr) { return false; }
    std::string plain;
    std::rewind(twice);
    for (int ch; (ch = std::fgetc(twice)) != EOF;) { plain += static_cast<char>(ch); }
    std::fclose(twice);
    // A difference returns false, which the scenario reports as a fault unless the library has
    // logged an error as well.
    if (plain != ReadFile(CipherSource())) {
        std::fprintf(stderr, "cipher round trip differs\n");
        return false;
    }
    return true;
}

// Writes one section, r1, through the library. RuleFileDone reads it back from the same path and
// looks for s_port.
bool RuleFile() {
    HashNode *rule = TOVUPFHashNodeNew(nullptr, "r1");
    TLIBCSzHashSetValue(&rule->pHash, "enabled", "1");
    TLIBCSzHashSetValue(&rule->pHash, "s_port", "80");
    bool ok = TOVUPFRuleBuildByPath(rule, "/tmp/rules.conf") == 0;
    TOVUPFConfFree(rule);
    return ok;
}

// ---------------------------------------------------------------- what a success must leave

std::string Problem(bool bad, const std::string &what) { return bad ? what + "\n" : std::string(); }

// A file of ours that nobody else may read (or, for the progress file, write).
std::string OwnFile(const std::string &path, uid_t uid, mode_t forbidden) {
    // lstat judges the name itself, so a symlink left there fails the regular-file test even if
    // its target is fine. The forbidden bits are a mask: mode 0644 passes 022 (result 0) but fails
    // 077 (result 044), and a mask of 0 skips the mode. The message prints the mode in decimal, so
    // 0644 appears as 420.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) { return path + " is missing\n"; }
    return Problem(!S_ISREG(st.st_mode), path + " is not a regular file") +
           Problem(st.st_uid != uid, path + " is not owned by the caller") +
           Problem(st.st_nlink != 1, path + " has other links") +
           Problem((st.st_mode & forbidden) != 0, path + " has mode " + std::to_string(st.st_mode & 0777));
}

std::string Gone(const std::string &path) { return Problem(tovutest::FileExists(path), path + " is left behind"); }

// Looks for the cookie names and not for the whole planted line, so it also finds them in an
// echoed request, where they stand without "Set-Cookie: ".
std::string NoPlantedText(const std::string &path) {
    const std::string text = ReadFile(path);
    return Problem(Contains(text, "victim=") || Contains(text, "foreign="), path + " holds planted text: " + text);
}

// Others may read the progress file but not write it, hence the mask 022 where the files with
// replies use 077.
std::string ProgressDone(uid_t uid) {
    return OwnFile("/tmp/pfProgress", uid, 022) +
           Problem(ReadFile("/tmp/pfProgress") != "add=3/4\n", "progress: " + ReadFile("/tmp/pfProgress"));
}

std::string OutputDone(uid_t uid) {
    return OwnFile("/tmp/pfOutput", uid, 077) +
           Problem(ReadFile("/tmp/pfOutput") != "plain body\n", "output: " + ReadFile("/tmp/pfOutput"));
}

// Runs in the same process as the login, so WithPid gives the name that the login used.
std::string LoginDone(uid_t uid) {
    const std::string header = WithPid("/tmp/pfHeader");
    return OwnFile(header, uid, 077) + NoPlantedText(header) +
           Problem(!Contains(ReadFile(header), "sid=fresh"), "header: " + ReadFile(header));
}

// The text "cookie=[" proves that the request reached the echo page; what stands in the brackets
// may be empty but not planted.
std::string CookieDone(uid_t) {
    return NoPlantedText("/tmp/pfOutput") +
           Problem(!Contains(ReadFile("/tmp/pfOutput"), "cookie=["), "output: " + ReadFile("/tmp/pfOutput"));
}

std::string WebPageDone(uid_t uid) {
    return OwnFile("/tmp/pfWebPageGet", uid, 077) +
           Problem(!Contains(ReadFile("/tmp/pfWebPageGet"), "value=\"t0k3n\""), "page: " + ReadFile("/tmp/pfWebPageGet"));
}

// The update stages in a private folder of its own; the old names in /tmp are not its own.
std::string DbDone(uid_t) {
    bool staged = false;
    std::error_code ec;
    // With the error code passed in, a folder that cannot be opened gives an empty loop instead of
    // an exception.
    for (const auto &e : fs::directory_iterator("/var/lib/portforward", ec)) {
        // rfind with position 0 can match only at the start, so this is a prefix test.
        staged |= e.path().filename().string().rfind("staging.", 0) == 0;
    }
    // The marker was packed under release/routerdb, so finding it here shows that the archive was
    // unpacked and moved into place.
    return Problem(staged, "a staging folder is left behind") +
           Problem(!tovutest::FileExists("/var/lib/portforward/routerdb/Acme/M1/1.0/marker.txt"), "archive not unpacked");
}

// The round trip was already compared in Cipher; what remains is that no temporary file stays
// behind.
std::string CipherDone(uid_t) { return Gone(WithPid(CipherSource().c_str())); }

// Checks both ends of the write: the temporary name is gone, and the final file belongs to the
// caller and can be read by the library's own reader.
std::string RuleFileDone(uid_t uid) {
    std::string problems = Gone(WithPid("/tmp/rules.conf")) + OwnFile("/tmp/rules.conf", uid, 022);
    HashNode *rules = TOVUPFRuleGetByPath("/tmp/rules.conf");
    problems += Problem(TOVUPFConfGetValueByKey(rules, "r1", "s_port") == nullptr, "rule not written");
    TOVUPFConfFree(rules);
    return problems;
}

// One row of the table. The three functions all run in the scenario's child, so names with a
// process id agree between planting, operating and checking. A row that leaves out the last field
// gets rootWorks = true.
struct Case {
    const char *name;
    std::string (*workFile)();  // the planted name, as the process that runs the operation sees it
    bool (*operate)();
    std::string (*done)(uid_t);
    // Root can remove any plant, so nothing stops it; only a cookie source that is not ours may
    // be refused rather than replaced, since replacing it would log the router out.
    bool rootWorks = true;
};

// A row's position is the test parameter and its name becomes part of the test's name. The suite
// takes its range from the size of this array, so a new row is tested with both plants and both
// callers without further changes.
const Case kCases[] = {
    {"Progress", [] { return std::string("/tmp/pfProgress"); }, Progress, ProgressDone},
    {"Output", [] { return std::string("/tmp/pfOutput"); }, Output, OutputDone},
    {"LoginHeader", [] { return WithPid("/tmp/pfHeader"); }, Login, LoginDone},
    {"CookieHeader", [] { return WithPid("/tmp/pfHeader"); }, CookieRequest, CookieDone, false},
    {"WebPage", [] { return std::string("/tmp/pfWebPageGet"); }, WebPage, WebPageDone},
    {"DbVersion", [] { return std::string("/tmp/pfRouterdbTmp"); }, DbUpdate, DbDone},
    {"DbArchive", [] { return std::string("/tmp/routerdb2.tgz"); }, DbUpdate, DbDone},
    {"DbSignature", [] { return std::string("/tmp/routerdb2.tgz.sig"); }, DbUpdate, DbDone},
    {"CipherTemp", [] { return WithPid(CipherSource().c_str()); }, Cipher, CipherDone},
    {"RuleFileTemp", [] { return WithPid("/tmp/rules.conf"); }, RuleFile, RuleFileDone},
};

// Each plant is tried with each caller. The two need different checks afterwards: a symlink
// endangers the victim, while the foreign file itself must keep its content, owner and mode.
enum class Plant { Symlink, ForeignFile };
enum class Caller { Root, PlainUser };

// Found by googletest through the argument's type, so failure messages show words instead of raw
// bytes.
void PrintTo(Plant p, std::ostream *os) { *os << (p == Plant::Symlink ? "symlink" : "foreign file"); }
void PrintTo(Caller c, std::ostream *os) { *os << (c == Caller::Root ? "root" : "plain user"); }

// ---------------------------------------------------------------- one scenario, in a child

std::string Lstat(const std::string &path, struct stat *st) {
    // Returns an empty text on success, so the result can be appended to the list of problems
    // without a test.
    return lstat(path.c_str(), st) == 0 ? std::string() : path + ": " + std::strerror(errno) + "\n";
}

// Runs in a process of its own (the caller's identity changes); prints what went wrong on
// stderr. Exit 0: the operation worked, 10: it failed with an error message, 1: a fault.
[[noreturn]] void Scenario(const Case &c, Plant plant, Caller caller) {
    // Setup that needs root comes first, then the change of identity, the operation and the
    // checks. Problems are collected and not returned at once, so one run reports everything that
    // went wrong.
    const uid_t uid = caller == Caller::Root ? 0 : kPlainUser;
    const std::string name = c.workFile();
    std::string problems;

    WriteFile(kVictim, kVictimText, 0644);
    // The victim belongs to the caller, so file permissions would not stop a write through the
    // symlink and such a write would show up in the checks below.
    chown(kVictim, uid, uid);
    WriteFile(CipherSource(), "[global]\nkey=value\n", 0644);
    fs::create_directories(kWorkDir);
    // Anyone may create files here, since the plain user has to write the cipher's intermediate
    // file; the sticky bit keeps users from removing each other's.
    chmod(kWorkDir, 01777);

    int planted = -1;
    if (plant == Plant::Symlink) {
        // symlink fails if the name already exists, so a leftover from elsewhere is reported and
        // not taken for the plant.
        if (symlink(kVictim, name.c_str()) != 0) { problems += "cannot plant " + name + "\n"; }
    } else {
        WriteFile(name, kForeignText, 0666);
        chown(name.c_str(), kForeignUid, kForeignUid);
        // Sets the mode once more so that it is exactly 0666, as compared later, whatever the
        // umask did at creation.
        chmod(name.c_str(), 0666);
        // The descriptor stays tied to the planted file itself, so its content and owner can still
        // be checked after the library has removed or replaced the name.
        planted = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    }
    struct stat victimBefore {}, plantBefore {};
    // For a symlink this records the link's own inode, which later tells whether the name still
    // holds the plant.
    problems += Lstat(kVictim, &victimBefore) + Lstat(name, &plantBefore);

    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The change cannot be undone, which is one reason for running in a child.
    if (caller == Caller::PlainUser && (setgroups(0, nullptr) != 0 || setgid(kPlainUser) != 0 || setuid(kPlainUser) != 0)) {
        problems += "cannot become a plain user\n";
    }
    // Messages from the setup must not pass for the operation's own error line.
    tovutest::ClearLogs();
    // After a failed setup the operation is not run at all; the recorded problem leads to exit
    // code 1 below.
    const bool worked = problems.empty() && c.operate();

    struct stat victimAfter {};
    problems += Lstat(kVictim, &victimAfter);
    problems += Problem(ReadFile(kVictim) != kVictimText, std::string("victim changed: ") + ReadFile(kVictim));
    // A changed mode would reveal a chmod that followed the symlink, and a changed link count a
    // hard link made to the victim.
    problems += Problem(victimAfter.st_mode != victimBefore.st_mode || victimAfter.st_nlink != victimBefore.st_nlink,
                        "victim's mode or links changed");
    if (planted >= 0) {
        // Zero-filled and read with one byte to spare, so the text is terminated even if the file
        // has grown past the buffer.
        char text[256] = {};
        ssize_t n = pread(planted, text, sizeof text - 1, 0);
        struct stat st {};
        fstat(planted, &st);
        problems += Problem(n < 0 || std::string(text) != kForeignText, std::string("foreign file changed: ") + text);
        problems += Problem(st.st_uid != kForeignUid || (st.st_mode & 0777) != 0666, "foreign file's owner or mode changed");
    }
    // Whatever is at the name now is either the plant, untouched, or a file of the caller's.
    struct stat now {};
    // The same inode means the plant is still there, which the checks above cover. Another inode
    // must be the caller's own regular file; the mask 0 leaves its mode to the case's own check. A
    // missing name is accepted here.
    if (lstat(name.c_str(), &now) == 0 && now.st_ino != plantBefore.st_ino) {
        problems += OwnFile(name, uid, 0);
    }

    // The result is inspected only after a success. A refusal may leave the job undone, but it has
    // to say so at error level.
    if (worked) {
        problems += c.done(uid);
    } else if (tovutest::CountLogs("", LOG_ERR) == 0) {
        problems += "failed without an error message\n";
    }
    if (!problems.empty()) {
        std::fprintf(stderr, "%s--- logs:\n%s", problems.c_str(), tovutest::DumpLogs().c_str());
        std::fflush(stderr);
        // _exit skips the exit handlers and unflushed output inherited from the test process,
        // which would otherwise run or appear twice.
        _exit(1);
    }
    // Which way it went, for the record: the last error line says why it was refused.
    const auto logs = tovutest::CapturedLogs();
    std::fprintf(stderr, "%s\n", worked ? "worked" : ("refused: " + (logs.empty() ? std::string() : logs.back().text)).c_str());
    std::fflush(stderr);
    _exit(worked ? 0 : 10);
}

// The initial -1 is not a normal exit: WIFEXITED tests the low seven bits for 0, and for -1 they
// are 0x7f. A pipe or fork that failed therefore fails the test.
struct ChildResult {
    int status = -1;
    std::string output;
};

ChildResult RunChild(const Case &c, Plant plant, Caller caller) {
    ChildResult result;
    int fds[2];
    // Close-on-exec keeps programs started by the child from holding these two descriptors.
    if (pipe2(fds, O_CLOEXEC) != 0) { return result; }
    pid_t pid = fork();
    if (pid == 0) {
        // The copy at descriptor 2 is not closed on exec, so the error output of programs such as
        // curl is collected too. Scenario never returns, so the child does not reach the code
        // below.
        dup2(fds[1], 2);
        Scenario(c, plant, caller);
    }
    // The parent must give up its write end, or the loop below would never see the end of the
    // output.
    close(fds[1]);
    char buf[4096];
    // Reads to the end before waiting: a child with more output than the pipe holds would block,
    // and waiting for it first would never finish.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) { result.output.append(buf, static_cast<std::size_t>(n)); }
    close(fds[0]);
    if (pid > 0) { waitpid(pid, &result.status, 0); }
    return result;
}

// ---------------------------------------------------------------- the fixture

std::string Openssl(const std::vector<std::string> &args) {
    // Returns an empty text on success and the tool's output on failure, so the steps can be
    // chained on err.empty().
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = tovutest::Run(argv, &out);
    return rc == 0 ? std::string() : "openssl failed: " + out;
}

// A database archive signed with a key made here, offered as version kDbVersion; the defaults
// file points the library at this server and trusts the key.
std::string PrepareDatabase() {
    // The server's root is www, so this folder is what clients see as /db.
    const std::string db = std::string(kWorkDir) + "/www/db";
    const std::string keys = std::string(kWorkDir) + "/keys";
    fs::create_directories(db);
    fs::create_directories(keys);
    const std::string release = std::string(kWorkDir) + "/content/release";
    const std::string model = release + "/routerdb/Acme/M1/1.0";
    WriteFile(model + "/marker.txt", "unpacked\n");
    tovutest::WriteEnciphered(model + "/router.des", "[router]\ndefault user=admin\n");
    tovutest::WriteEnciphered(model + "/router.tov", "[login]\nhttp://router/login\n");
    WriteFile(release + "/routerdb_version", "version=" + std::to_string(kDbVersion) + "\n");
    WriteFile(release + "/routersdk_version", "version=13\n");
    // -C makes the paths in the archive start with release/ and not with the work folder.
    if (tovutest::Run({"/bin/tar", "-czf", db + "/routerdb2.tgz", "-C", std::string(kWorkDir) + "/content", "release"}) != 0) {
        return "tar failed";
    }
    std::string err = Openssl({"genpkey", "-algorithm", "ed25519", "-out", keys + "/sign.pem"});
    if (err.empty()) { err = Openssl({"pkey", "-in", keys + "/sign.pem", "-pubout", "-outform", "DER", "-out", keys + "/pub.der"}); }
    if (err.empty()) {
        // Signs the finished archive, so nothing may change the file after this step. Ed25519
        // takes the message itself and not a digest, hence -rawin.
        err = Openssl({"pkeyutl", "-sign", "-rawin", "-inkey", keys + "/sign.pem", "-in", db + "/routerdb2.tgz", "-out",
                       db + "/routerdb2.tgz.sig"});
    }
    if (!err.empty()) { return err; }
    // The raw key is the last 32 bytes of its DER form.
    const std::string der = ReadFile(keys + "/pub.der");
    // Guards the subtraction below, which would wrap for a shorter text. An Ed25519 public key in
    // DER has 44 bytes, so the raw key starts at 12.
    if (der.size() < 32) { return "short public key"; }
    WriteFile(keys + "/pub.raw", der.substr(der.size() - 32));
    std::string b64;
    // -A keeps the encoding on one line, as the value of a single key in the defaults file.
    if (tovutest::Run({"/usr/bin/openssl", "base64", "-A", "-in", keys + "/pub.raw"}, &b64) != 0) { return "base64 failed"; }
    WriteFile(db + "/routerdb_version", "version=" + std::to_string(kDbVersion) + "\n");
    WriteFile(db + "/routersdk_version", "version=13\n");

    std::string defaults;
    const std::string old = ReadFile("/etc.defaults/tovuinfo.conf");
    // Copies all lines but the two keys set below. As each test has a new port and key, this keeps
    // old values from piling up. A last line without a newline is taken whole and ends the loop.
    for (std::size_t pos = 0; pos < old.size();) {
        std::size_t end = old.find('\n', pos);
        std::string line = old.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? old.size() : end + 1;
        if (line.rfind("routerdbpath=", 0) == 0 || line.rfind("routerdb_sign_pubkey=", 0) == 0) { continue; }
        defaults += line + "\n";
    }
    defaults += "routerdbpath=127.0.0.1:" + std::to_string(gPort) + "/db\n";
    defaults += "routerdb_sign_pubkey=" + b64 + "\n";
    WriteFile("/etc.defaults/tovuinfo.conf", defaults);
    fs::create_directories("/var/lib/portforward");
    fs::create_directories("/etc/portforward");
    return {};
}

class HostileTmp : public testing::TestWithParam<std::tuple<int, Plant, Caller>> {
protected:
    void SetUp() override {
        fs::create_directories(std::string(kWorkDir) + "/www");
        const std::string script = std::string(kWorkDir) + "/server.py";
        const std::string portFile = std::string(kWorkDir) + "/port";
        WriteFile(script, kServer);
        fs::remove(portFile);
        server_ = tovutest::StartProgram({"/usr/bin/python3", script, std::string(kWorkDir) + "/www", portFile}, "");
        ASSERT_GE(server_, 0);
        for (int i = 0; i < 500 && !tovutest::FileExists(portFile); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        gPort = std::atoi(ReadFile(portFile).c_str());
        ASSERT_GT(gPort, 0) << "the test server did not start";
        const std::string err = PrepareDatabase();
        ASSERT_TRUE(err.empty()) << err;
    }
    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGKILL);
            tovutest::WaitProgram(server_);
        }
    }
    pid_t server_ = -1;
};

TEST_P(HostileTmp, PlantIsNeverWrittenThrough) {
    const auto [index, plant, caller] = GetParam();
    const Case &c = kCases[index];
    ChildResult r = RunChild(c, plant, caller);
    // Also catches a child ended by a signal, which has no exit code to judge.
    ASSERT_TRUE(WIFEXITED(r.status)) << "scenario died, status " << r.status << "\n" << r.output;
    const int code = WEXITSTATUS(r.status);
    ASSERT_TRUE(code == 0 || code == 10) << r.output;
    // Where nothing stands in its way, root gets the job done.
    if (caller == Caller::Root && c.rootWorks) { EXPECT_EQ(code, 0) << r.output; }
    // The outcome is the child's last line; curl's progress meter may come before it.
    const std::size_t last = r.output.rfind('\n', r.output.size() >= 2 ? r.output.size() - 2 : 0);
    // The search skips the final newline: in "50%\nworked\n" it starts at 9, finds the newline at
    // 3 and prints from 4. With a single line nothing is found and printing starts at 0.
    std::printf("%s", r.output.substr(last == std::string::npos ? 0 : last + 1).c_str());
}

// Builds names such as Progress_Symlink_Root. Googletest requires them to be unique and free of
// spaces, so the texts of PrintTo cannot be used here.
std::string CaseName(const testing::TestParamInfo<HostileTmp::ParamType> &p) {
    const auto [index, plant, caller] = p.param;
    return std::string(kCases[index].name) + (plant == Plant::Symlink ? "_Symlink" : "_ForeignFile") +
           (caller == Caller::Root ? "_Root" : "_PlainUser");
}

INSTANTIATE_TEST_SUITE_P(WorkFiles, HostileTmp,
                         testing::Combine(testing::Range(0, static_cast<int>(std::size(kCases))),
                                          testing::Values(Plant::Symlink, Plant::ForeignFile),
                                          testing::Values(Caller::Root, Caller::PlainUser)),
                         CaseName);

}  // namespace
