// The programs as a new administrator meets them: each one's help, a first session at a terminal,
// the README's "Try it by hand" steps as written, and the sandbox those steps run in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tovu/core.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "routerdb/desc_keys.h"
#include "lib/internal/job_kinds.h"
#include "web/module/modules.h"
#include "sandbox/root_copy.h"
#include "support/db_publish.h"
#include "support/files.h"
#include "support/programs.h"
#include "support/routerdb_files.h"
#include "support/sim_router_process.h"

namespace {

namespace fs = std::filesystem;
using tovutest::FileExists;
using tovutest::ReadFile;
using tovutest::WriteFile;

constexpr const char *kPassword = "Sesame-7f3e";

using Outcome = tovutest::ProgramResult;  // out: standard output and error together

// Runs argv with output and error captured, in dir, with extra environment entries; the child
// gets no terminal and cannot prompt.
Outcome Capture(const std::vector<std::string> &argv, const std::string &dir = "/",
                const std::vector<std::string> &env = {}) {
    tovutest::ProgramOptions options;
    options.dir = dir;
    options.env = env;
    options.noTerminal = true;
    return tovutest::RunProgram(argv, options);
}

// A program on a pseudo-terminal, answering each prompt as it appears, as a person would.
struct Terminal {
    using Answer = tovutest::TerminalAnswer;
    static Outcome Session(const std::vector<std::string> &argv, const std::vector<Answer> &answers = {}) {
        return tovutest::RunOnTerminal(argv, answers);
    }
};

struct HelpCase {
    const char *name;
    std::vector<std::string> argv;
    const char *purpose;  // a phrase that says what the program is for
};

// Asked for help, every program says what it is for, on standard output, and succeeds.
TEST(Help, EveryProgramSaysWhatItIsForAndExitsZero) {
    const HelpCase cases[] = {
        {"pfctl", {PFCTL_PATH, "--help"}, "Port forwarding on the gateway router"},
        {"pfctl rules", {PFCTL_PATH, "rules", "--help"}, "The rules of /etc/portforward/rule.conf"},
        {"pfctl router", {PFCTL_PATH, "router", "--help"}, "pfctl router remove ROUTER-IP"},
        {"pfctl db", {PFCTL_PATH, "db", "--help"}, "pfctl db install DIR"},
        {"pfctl apply", {PFCTL_PATH, "apply", "--help"}, "in whole seconds"},
        {"pf-storepass", {PF_STOREPASS_PATH, "--help"}, "stored (encrypted) form of the router password"},
        {"pf-apply", {PF_APPLY_PATH, "--help"}, "the appliance's back end runs it"},
        {"tovu-sandbox", {TOVU_SANDBOX_PATH, "--help"}, "throwaway copy of this machine"},
    };
    for (const HelpCase &c : cases) {
        Outcome r = Capture(c.argv);
        EXPECT_EQ(r.rc, 0) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << c.name << "\n" << r.out;
        EXPECT_NE(r.out.find(c.purpose), std::string::npos) << c.name << "\n" << r.out;
    }
}

// The sample database installed and the basic model's simulated router answering on 127.0.0.1.
void StartBasicRouter(tovutest::SimRouter &router) {
    ASSERT_EQ(tovutest::InstallSampleDatabase(), "");
    tovutest::SimRouterOptions options;
    options.personality = "a";
    options.password = kPassword;
    ASSERT_TRUE(router.Start(options));
}

// A first session at a terminal: the password asked for without echo, rules added, applied with
// a bar, listed, and the router removed again.
TEST(NewAdministrator, SetsUpARouterAppliesRulesAndRemovesTheRouterAtATerminal) {
    tovutest::SimRouter router;
    ASSERT_NO_FATAL_FAILURE(StartBasicRouter(router));

    Outcome set = Terminal::Session({PFCTL_PATH, "router", "set", "127.0.0.1", "--brand", "samplenet", "--model", "basic100",
                                 "--version", "1.0", "--conn-port", "8080", "--user", "admin", "--password"},
                                {{"Password for the router 127.0.0.1: ", kPassword}, {"Again: ", kPassword}});
    ASSERT_EQ(set.rc, 0) << set.out;
    EXPECT_EQ(set.out.find(kPassword), std::string::npos) << "echoed: " << set.out;
    EXPECT_NE(set.out.find("router 127.0.0.1 saved"), std::string::npos) << set.out;

    Outcome add = Terminal::Session({PFCTL_PATH, "rules", "add", "--sport", "8080", "--rport", "80", "--proto", "tcp", "--ip",
                                 "192.168.1.20"});
    ASSERT_EQ(add.rc, 0) << add.out;
    ASSERT_EQ(Terminal::Session({PFCTL_PATH, "rules", "add", "--sport", "6881-6889", "--proto", "all", "--ip",
                                 "192.168.1.30"}).rc, 0);

    Outcome apply = Terminal::Session({PFCTL_PATH, "apply"});
    ASSERT_EQ(apply.rc, 0) << apply.out;
    // The bar is redrawn in place as each request goes out, from the first to the last.
    auto drawn = [&apply](const std::string &label, int done, int total) {
        int filled = done * 30 / total;
        return apply.out.find("\r\033[K  " + label + " [" + std::string(static_cast<std::size_t>(filled), '#') +
                              std::string(static_cast<std::size_t>(30 - filled), '.') + "] " + std::to_string(done) + "/" +
                              std::to_string(total));
    };
    // The model reads the router's table first: an empty one needs no clearing, only the adds.
    EXPECT_EQ(apply.out.find("clearing"), std::string::npos) << apply.out;
    EXPECT_LT(drawn("adding  ", 1, 2), drawn("adding  ", 2, 2)) << apply.out;
    EXPECT_NE(drawn("adding  ", 2, 2), std::string::npos) << apply.out;
    EXPECT_NE(apply.out.find("done: 2 of 2 enabled rules applied to 127.0.0.1"), std::string::npos) << apply.out;
    EXPECT_EQ(router.Table(), (std::vector<std::string>{"port 1 tcp 192.168.1.20 80 8080 on",
                                                        "range 1 both 192.168.1.30 6881-6889 6881-6889 on"}));

    Outcome list = Terminal::Session({PFCTL_PATH, "rules", "list"});
    ASSERT_EQ(list.rc, 0) << list.out;
    EXPECT_TRUE(std::regex_search(list.out, std::regex("\n1 +- +on +tcp +192\\.168\\.1\\.20 +8080 +80 +127\\.0\\.0\\.1\r?\n")))
        << list.out;
    EXPECT_TRUE(std::regex_search(list.out, std::regex("\n2 +- +on +all +192\\.168\\.1\\.30 +6881-6889 +6881-6889 +127\\.0\\.0\\.1")))
        << list.out;

    Outcome remove = Terminal::Session({PFCTL_PATH, "router", "remove", "127.0.0.1"});
    ASSERT_EQ(remove.rc, 0) << remove.out;
    EXPECT_NE(remove.out.find("2 rules still name 127.0.0.1"), std::string::npos) << remove.out;
    Outcome again = Terminal::Session({PFCTL_PATH, "apply"});
    EXPECT_EQ(again.rc, 1) << again.out;
    EXPECT_NE(again.out.find("no routers in /etc/portforward/router.conf"), std::string::npos) << again.out;
}

// The back end's program: rule ids from the file (any bytes a hand or a program wrote) are
// printed escaped, and a run that fails says why on standard error, nothing on standard output.
TEST(BackEnd, PfApplyPrintsRuleIdsEscapedAndSaysWhyARunFailed) {
    tovutest::SimRouter router;
    ASSERT_NO_FATAL_FAILURE(StartBasicRouter(router));
    tovutest::ProgramOptions quiet;
    quiet.input = std::string(kPassword) + "\n";
    quiet.noTerminal = true;
    ASSERT_EQ(tovutest::RunProgram({PFCTL_PATH, "router", "set", "127.0.0.1", "--brand", "samplenet", "--model", "basic100",
                                    "--version", "1.0", "--conn-port", "8080", "--user", "admin", "--password-stdin"},
                                   quiet).rc,
              0);
    WriteFile("/etc/portforward/rule.conf",
              "[web]\nenabled=1\ns_port=8080\nr_port=80\nprotocol name=tcp\ns_ip=192.168.1.20\nr_ip=127.0.0.1\n"
              "[a\x1b[2J]\nenabled=1\ns_port=81\nr_port=81\nprotocol name=tcp\ns_ip=192.168.1.20\nr_ip=127.0.0.1\n"
              "[b\xff]\nenabled=1\ns_port=82\nr_port=82\nprotocol name=tcp\ns_ip=192.168.1.21\nr_ip=127.0.0.1\n");
    quiet.input.clear();
    quiet.mergeError = false;
    Outcome r = tovutest::RunProgram({PF_APPLY_PATH}, quiet);
    EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
    EXPECT_NE(r.out.find("\nrule web: applied\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nrule a\\x1b[2J: invalid: the rule's id holds a control character\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nrule b\\xff: invalid: the rule's id holds bytes that are not UTF-8\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "pf-apply: failed: not every rule was applied; not on the router: a\\x1b[2J, b\\xff\n");
    EXPECT_EQ(router.Table(), std::vector<std::string>{"port 1 tcp 192.168.1.20 80 8080 on"});
}

// The router password stored in router.conf, deciphered; "" when there is none.
std::string StoredPassword(const char *router) {
    PSZHASH table = TLIBCSzHashAlloc(64);
    char plain[1024] = {};
    bool found = TLIBCFileGetSection("/etc/portforward/router.conf", router, &table) > 0 &&
                 TLIBCSzHashGetValue(table, "pass") != nullptr &&
                 TLIBCCryptSzDecrypt(TLIBCSzHashGetValue(table, "pass"), plain, sizeof plain) != 0;
    TLIBCSzHashFree(table);
    return found ? plain : "";
}

const std::vector<std::string> kSetWithPrompt = {PFCTL_PATH, "router", "set", "127.0.0.1", "--brand", "samplenet", "--model",
                                                 "basic100", "--version", "1.0", "--user", "admin", "--password"};
constexpr const char *kPrompt = "Password for the router 127.0.0.1: ";

// Typed the moment each prompt appears, or pasted whole at the first one: the answer is taken as
// typed, never shown, and the terminal has its echo back afterwards. Round after round, because
// an answer that races the prompt was lost only now and then.
TEST(PasswordPrompt, AnAnswerTypedTheMomentThePromptAppearsIsTakenAndNeverShown) {
    ASSERT_EQ(tovutest::InstallSampleDatabase(), "");
    for (int round = 0; round < 50; ++round) {
        const std::string password = "Typed-" + std::to_string(round) + "-at-once";
        std::vector<Terminal::Answer> answers = {{kPrompt, password}, {"Again: ", password}};
        if (round % 2 == 1) { answers = {{kPrompt, password + "\n" + password}}; }
        Outcome set = Terminal::Session(kSetWithPrompt, answers);
        ASSERT_EQ(set.rc, 0) << "round " << round << "\n" << set.out;
        EXPECT_EQ(set.out.find(password), std::string::npos) << "round " << round << " echoed: " << set.out;
        EXPECT_NE(set.localModes & ECHO, 0u) << "round " << round << ": echo left off";
        ASSERT_EQ(StoredPassword("127.0.0.1"), password) << "round " << round;
    }
}

// Interrupted at the prompt, the terminal gets its echo back: ^C ends pfctl with nothing saved,
// ^Z (which the kernel does not stop here, as the session has no shell) makes it ask again.
TEST(PasswordPrompt, InterruptedAtThePromptTheTerminalGetsItsEchoBack) {
    ASSERT_EQ(tovutest::InstallSampleDatabase(), "");
    Outcome interrupted = Terminal::Session(kSetWithPrompt, {{kPrompt, "\x03", false}});
    EXPECT_EQ(interrupted.rc, 128 + SIGINT) << interrupted.out;
    EXPECT_NE(interrupted.localModes & ECHO, 0u) << "echo left off";
    EXPECT_FALSE(FileExists("/etc/portforward/router.conf"));

    Outcome suspended =
        Terminal::Session(kSetWithPrompt, {{kPrompt, "\x1a", false}, {kPrompt, kPassword}, {"Again: ", kPassword}});
    ASSERT_EQ(suspended.rc, 0) << suspended.out;
    EXPECT_EQ(suspended.out.find(kPassword), std::string::npos) << "echoed: " << suspended.out;
    EXPECT_NE(suspended.localModes & ECHO, 0u) << "echo left off";
    EXPECT_EQ(StoredPassword("127.0.0.1"), kPassword);
}

// A refused login is told once, in the router's own words, not "401 Unauthorized Unauthorized".
TEST(NewAdministrator, WrongPasswordIsToldInTheRoutersWords) {
    tovutest::SimRouter router;
    ASSERT_NO_FATAL_FAILURE(StartBasicRouter(router));
    WriteFile("/var/tmp/wrong", "not-the-password\n");
    Outcome set = Capture({"/bin/sh", "-c", std::string(PFCTL_PATH) + " router set 127.0.0.1 --brand samplenet --model "
                                            "basic100 --version 1.0 --conn-port 8080 --user admin --password-stdin "
                                            "< /var/tmp/wrong"});
    ASSERT_EQ(set.rc, 0) << set.out;
    Outcome apply = Capture({PFCTL_PATH, "apply"});
    EXPECT_EQ(apply.rc, 1) << apply.out;
    EXPECT_NE(apply.out.find("401 Unauthorized"), std::string::npos) << apply.out;
    EXPECT_EQ(apply.out.find("Unauthorized Unauthorized"), std::string::npos) << apply.out;
    EXPECT_EQ(router.Table(), std::vector<std::string>{});
}

// The shell lines of the README's "Try it by hand" block that is run inside the sandbox.
std::string TryItByHand() {
    std::string readme = ReadFile(TOVU_SOURCE_DIR "/README.md");
    std::size_t section = readme.find("## Try it by hand");
    if (section == std::string::npos) { return {}; }
    std::size_t first = readme.find("```sh\n", section);
    std::size_t second = first == std::string::npos ? first : readme.find("```sh\n", first + 6);
    if (second == std::string::npos) { return {}; }
    std::size_t end = readme.find("```\n", second + 6);
    return end == std::string::npos ? std::string() : readme.substr(second + 6, end - second - 6);
}

TEST(Readme, TryItByHandRunsAsWritten) {
    std::string steps = TryItByHand();
    ASSERT_NE(steps.find("pfctl apply"), std::string::npos) << steps;
    WriteFile("/var/tmp/try-it.sh", steps);
    // Entered as the README says, a sandbox of its own inside the test's.
    Outcome r = Capture({TOVU_SANDBOX_PATH, "--", "/bin/sh", "-e", "/var/tmp/try-it.sh"}, TOVU_SOURCE_DIR,
                    {"build=" TOVU_BUILD_DIR});
    ASSERT_EQ(r.rc, 0) << r.out;
    for (const char *expected : {"installed samplenet basic100(1.0)", "samplenet: form200", "router 127.0.0.1 saved",
                                 "added rule 2", "done: 2 of 2 enabled rules applied to 127.0.0.1",
                                 "port 1 tcp 192.168.1.20 80 8080 on", "range 1 both 192.168.1.30 6881-6889 6881-6889 on"}) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    }
    // All of it stayed inside.
    EXPECT_FALSE(FileExists("/etc/portforward/router.conf"));
    EXPECT_FALSE(FileExists("/var/lib/portforward/routerdb"));
}

TEST(Sandbox, EndsWhatTheCommandLeftRunningAndKeepsOnlyTheBoundFolder) {
    fs::create_directories("/var/tmp/kept");
    Outcome r = Capture({TOVU_SANDBOX_PATH, "--bind", "/var/tmp/kept", "--", "/bin/sh", "-c",
                     "sleep 300 & echo $! > /var/tmp/kept/pid; (setsid sleep 300 &); touch /var/tmp/gone; exit 3"});
    EXPECT_EQ(r.rc, 3) << r.out;
    std::string pid = ReadFile("/var/tmp/kept/pid");
    ASSERT_FALSE(pid.empty());
    pid.pop_back();
    // Ended and reaped: nothing of it is left in the process table.
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << pid;
    EXPECT_FALSE(FileExists("/var/tmp/gone"));
}

// A checkout below /tmp stays visible inside, where a fresh /tmp would hide it.
TEST(Sandbox, ShowsAFolderBelowTmpThatTheCommandRunsFrom) {
    fs::create_directories("/tmp/checkout/sub");
    WriteFile("/tmp/checkout/sub/file", "here\n");
    Outcome r = Capture({TOVU_SANDBOX_PATH, "--", "/bin/sh", "-c", "cat file && echo more > file && cat file"}, "/tmp/checkout/sub");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "here\nmore\n");
    EXPECT_EQ(ReadFile("/tmp/checkout/sub/file"), "here\n") << "written only inside";
}

// An ordinary user of the machine, as setpriv makes one.
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

std::vector<std::string> AsNobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), kAsNobody.begin(), kAsNobody.end());
    return argv;
}

// The first folder on the way to path that nobody may not enter or read; "" when none.
std::string BarredForNobody(const fs::path &path) {
    fs::path prefix;
    for (const fs::path &part : path) {
        prefix /= part;
        if (Capture(AsNobody({"/usr/bin/test", "-x", prefix.string(), "-a", "-r", prefix.string()})).rc != 0) {
            return prefix.string();
        }
    }
    return "";
}

// An ordinary user gets the same throwaway copy as root: /etc, /var/lib, /usr/bin and /run
// writable inside (a program of the machine replaced there too), their own files outside
// written only inside, none of the machine's network, a bound folder kept, processes ended.
TEST(Sandbox, AnOrdinaryUserGetsAPrivateCopyOfTheMachineToo) {
    if (!tovutest::InitialUserNamespace()) { GTEST_SKIP() << "acting as the user nobody takes the machine's root"; }
    for (const char *needed : {TOVU_BUILD_DIR, TOVU_SANDBOX_PATH, TOVU_SOURCE_DIR}) {
        std::string barred = BarredForNobody(needed);
        if (!barred.empty()) { GTEST_SKIP() << "the user nobody cannot reach " << needed << ": " << barred << " is closed to it"; }
    }
    Outcome trivial = Capture(AsNobody({TOVU_SANDBOX_PATH, "--", "/bin/true"}));
    ASSERT_EQ(trivial.rc, 0) << trivial.out;
    EXPECT_EQ(trivial.out, "");

    // A server of the machine's own network, which must stay out of reach.
    int listening = 0;
    int listener = tovutest::LoopbackListener(&listening);
    ASSERT_GE(listener, 0);
    const std::string port = std::to_string(listening);

    fs::create_directories("/var/tmp/kept");
    WriteFile("/var/tmp/nobodys", "outside\n");
    for (const char *own : {"/var/tmp/kept", "/var/tmp/nobodys"}) { ASSERT_EQ(chown(own, 65534, 65534), 0) << own; }
    const std::string curl = ReadFile("/usr/bin/curl");
    Outcome r = Capture(AsNobody({TOVU_SANDBOX_PATH, "--bind", "/var/tmp/kept", "--", "/bin/sh", "-c",
                                  "curl -s --max-time 5 http://127.0.0.1:" + port + "/; echo curl=$?; set -e; "
                                  "grep -q '^pf_cipher_key=' /etc.defaults/tovuinfo.conf; "
                                  "echo inside > /etc/probe; mkdir /etc/portforward /var/lib/portforward /run/probe; "
                                  "echo inside > /usr/bin/probe; rm /usr/bin/curl; echo inside > /usr/bin/curl; "
                                  "echo inside > /var/tmp/nobodys; cat /etc/probe /usr/bin/curl /var/tmp/nobodys; "
                                  "sleep 300 & echo $! > /var/tmp/kept/pid"}));
    close(listener);
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, "curl=7\ninside\ninside\ninside\n");
    for (const char *gone : {"/etc/probe", "/etc/portforward", "/var/lib/portforward", "/run/probe", "/usr/bin/probe"}) {
        EXPECT_FALSE(fs::exists(gone)) << gone;
    }
    EXPECT_EQ(ReadFile("/usr/bin/curl"), curl);
    EXPECT_EQ(ReadFile("/var/tmp/nobodys"), "outside\n");
    std::string pid = ReadFile("/var/tmp/kept/pid");
    ASSERT_FALSE(pid.empty());
    pid.pop_back();
    EXPECT_FALSE(fs::exists("/proc/" + pid)) << pid;
}

// Where user namespaces are not allowed, an ordinary user is told which setting forbids them and
// how to allow them. Here the limit of namespaces is 0 in a user namespace of the test's own,
// which it may set without touching the machine's.
TEST(Sandbox, AnOrdinaryUserIsToldWhatToAllowWhereUserNamespacesAreOff) {
    if (!tovutest::InitialUserNamespace()) { GTEST_SKIP() << "acting as the user nobody takes the machine's root"; }
    const std::string out = "/var/tmp/no-userns.out";
    int ready[2], go[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        close(go[1]);
        char c = 0;
        bool made = unshare(CLONE_NEWUSER) == 0;
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1 || !made) { _exit(120); }
        int fd = open("/proc/sys/user/max_user_namespaces", O_WRONLY);
        if (fd < 0 || write(fd, "0\n", 2) != 2) { _exit(121); }
        close(fd);
        int log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(log, 1);
        dup2(log, 2);
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(122);
        }
        execl(TOVU_SANDBOX_PATH, TOVU_SANDBOX_PATH, "--", "/bin/true", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    if (read(ready[0], &c, 1) == 1) {
        // The ids of the machine, unchanged, inside that namespace.
        for (const char *map : {"uid_map", "gid_map"}) {
            WriteFile("/proc/" + std::to_string(pid) + "/" + map, "0 0 65536\n");
        }
        EXPECT_EQ(write(go[1], &c, 1), 1);
    }
    close(ready[0]);
    close(go[1]);  // also ends the child's wait when the maps were not written
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string said = ReadFile(out);
    ASSERT_TRUE(WIFEXITED(status)) << said;
    EXPECT_EQ(WEXITSTATUS(status), 125) << said;
    for (const char *expected : {"cannot make a user namespace", "sandbox needs unprivileged user\nsandbox: namespaces",
                                 "user.max_user_namespaces is 0", "sysctl -w user.max_user_namespaces=", "Run it as root"}) {
        EXPECT_NE(said.find(expected), std::string::npos) << expected << "\n" << said;
    }
}

// The authors' reference names everything the library reads, so that none needs the source.
TEST(Docs, RouterDatabaseReferenceNamesEveryKeyJobAndModule) {
    std::string doc = ReadFile(TOVU_SOURCE_DIR "/docs/router-database.md");
    ASSERT_FALSE(doc.empty());
    for (const tovu::DescKey &k : tovu::kDescKeys) {
        EXPECT_NE(doc.find(std::string("| `") + k.key + "`"), std::string::npos) << k.key;
    }
    for (const tovu::JobKind &kind : tovu::kJobKinds) {
        EXPECT_NE(doc.find(std::string("`[") + kind.name + "]`"), std::string::npos) << kind.name;
    }
    for (const tovu::Module &m : tovu::kModules) {
        EXPECT_NE(doc.find(std::string("| `") + m.name + "`"), std::string::npos) << m.name;
    }
}

// A C programmer writes rule.conf through the header alone: every key pfctl writes for a rule
// given every option is among the rule keys the header lists.
TEST(Docs, HeaderListsEveryRuleKeyPfctlWrites) {
    const std::string header = ReadFile(TOVU_SOURCE_DIR "/include/tovu/portforward.h");
    const std::size_t from = header.find("/* Rules: /etc/portforward/rule.conf");
    const std::size_t to = header.find("*/", from);
    ASSERT_NE(from, std::string::npos);
    const std::string keys = header.substr(from, to - from);
    WriteFile("/etc/portforward/router.conf", "[127.0.0.1]\nbrand=samplenet\nmodel=basic100\nversion=1.0\n");
    Outcome add = Capture({PFCTL_PATH, "rules", "add", "--sport", "80,6881-6889", "--rport", "8080,6881-6889", "--proto", "tcp",
                           "--ip", "192.168.1.20", "--ip6", "auto", "--ipv6-only", "--router", "127.0.0.1", "--name", "web",
                           "--disabled"});
    ASSERT_EQ(add.rc, 0) << add.out;
    std::size_t written = 0;
    for (const std::string &line : tovutest::Lines(ReadFile("/etc/portforward/rule.conf"))) {
        if (line.empty() || line[0] == '[') { continue; }
        const std::string key = line.substr(0, line.find('='));
        EXPECT_NE(keys.find(" *   \"" + key + "\""), std::string::npos) << key;
        ++written;
    }
    EXPECT_EQ(written, 9u);
}

}  // namespace
