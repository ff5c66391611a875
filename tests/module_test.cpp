// Module runtime: custom operations bound in the router description, the helper programs they
// run from the router's database directory, the digests, and page fetch with input parsing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "support/files.h"
#include "support/http_server.h"
#include "support/jobplan_nodes.h"
#include "support/routerdb_files.h"
#include "support/syslog_capture.h"

namespace {

using tovutest::BuildChain;
using tovutest::Chain;
using tovutest::Keys;

// UseRouter places this text unenciphered in the router's pass key, so a test can work out the
// digest expected for ${pass} from the same constant.
const std::string kPassword = "m0dule-pw";

// The array holds 32 hex digits and the terminating zero, which is the smallest size Str2Md5Hex
// takes. It starts zeroed, so a call that fails without writing gives an empty string beside the
// recorded failure, not stray bytes from the stack.
std::string Hex(const std::string &text) {
    char out[33] = {};
    EXPECT_EQ(Str2Md5Hex(text.c_str(), out, sizeof out), 0);
    return out;
}

// Output of a shell pipeline of the openssl command for the same text.
std::string OpensslOf(const std::string &text, const std::string &tail) {
    // The text reaches openssl through a file and not through the command line, so quotes,
    // backslashes and bytes above 0x7f need no shell quoting. Only tail becomes part of the shell
    // command, so it must itself be valid shell.
    tovutest::WriteFile("/var/tmp/digest-input", text);
    std::string out;
    EXPECT_EQ(tovutest::Run({"/bin/sh", "-c", "openssl dgst -md5 -binary < /var/tmp/digest-input | " + tail}, &out), 0);
    // openssl base64 ends its output with a newline that the library's digest lacks, so trailing
    // newlines are dropped before the comparison.
    while (!out.empty() && out.back() == '\n') { out.pop_back(); }
    return out;
}

// ------------------------------------------------------------------ digests

TEST(Digest, HexMatchesKnownVectorsAndOpenssl) {
    // These are the well-known RFC 1321 test strings. The two long ones reach past one 64-byte MD5
    // block: 62 characters plus one padding byte and eight length bytes make 71, so a second block
    // is needed, and the 80 digits spill over by themselves.
    const std::pair<const char *, const char *> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &[text, want] : vectors) {
        EXPECT_EQ(Hex(text), want) << text;
        // od prints the 16 digest bytes as hex pairs with blanks between them and a line end, and
        // tr removes both, leaving the 32 digits that Hex returns.
        EXPECT_EQ(Hex(text), OpensslOf(text, "od -An -tx1 | tr -d ' \\n'")) << text;
    }
}

TEST(Digest, Base64MatchesOpenssl) {
    // The texts cover the empty string, the quote, backslash and brace that a call in the router
    // description would have to deal with, and UTF-8 bytes above 0x7f. Called directly, the digest
    // takes them byte for byte, with no escaping.
    for (const char *text : {"", "abc", "admin:p\"w\\x}", "\xc3\xa9t\xc3\xa9"}) {
        char out[25] = {};
        ASSERT_EQ(Str2Md5Base64(text, out, sizeof out), 0) << text;
        // Base64 turns three bytes into four characters. A 16-byte digest is five full groups and
        // one byte left over, so it takes 20 + 4 = 24 characters, the last two of them "=", and
        // the buffer needs 25 with the terminating zero.
        EXPECT_EQ(std::string(out).size(), 24u);
        EXPECT_EQ(out, OpensslOf(text, "openssl base64")) << text;
    }
    char out[25] = {};
    ASSERT_EQ(Str2Md5Base64("abc", out, sizeof out), 0);
    EXPECT_STREQ(out, "kAFQmDzST7DWlj99KOF/cg==");
}

TEST(Digest, RefusesShortBuffersAndMissingText) {
    char out[64];
    // The array has 64 bytes, so it is the size argument that decides. The sizes 32 and 24 hold
    // the digits but not the terminating zero and are refused; one byte more, 33 and 25, is
    // accepted further down.
    EXPECT_EQ(Str2Md5Hex("abc", out, 32), -1);
    EXPECT_EQ(Str2Md5Base64("abc", out, 24), -1);
    EXPECT_EQ(tovutest::CountLogs("Buffer too small", LOG_ERR), 2);
    EXPECT_EQ(Str2Md5Hex("abc", out, 33), 0);
    EXPECT_EQ(Str2Md5Base64("abc", out, 25), 0);
    EXPECT_EQ(Str2Md5Hex(nullptr, out, 64), -1);
    EXPECT_EQ(Str2Md5Base64("abc", nullptr, 64), -1);
    EXPECT_EQ(tovutest::CountLogs("Param NULL", LOG_ERR), 2);
}

// ------------------------------------------------------------------ dispatch

class Modules : public testing::Test {
protected:
    // This directory must name the same brand, model and version as the keys SetUp gives to
    // UseRouter. The runtime looks for helper programs in the directory those keys select, so a
    // script written elsewhere would not be found.
    const std::string dir = tovutest::ModelDir("acme", "r1", "2.0");
    Chain gateway;
    Chain desc;
    Chain job = BuildChain({{"login", {}}});

    void SetUp() override {
        ASSERT_EQ(TOVUPFModuleInit(), 0);
        UseRouter({{"brand", "acme"}, {"model", "r1"}, {"version", "2.0"}});
    }
    void TearDown() override { TOVUPFModuleFree(); }

    // Builds the gateway chain afresh, so nothing of the previous router stays. The caller chooses
    // the keys that pick the database directory, and the account keys are appended here so that
    // ${user} and ${pass} have values.
    void UseRouter(Keys keys) {
        keys.insert(keys.end(), {{"use_custom_account", "on"}, {"user", "admin"}, {"pass", kPassword}});
        gateway = BuildChain({{"127.0.0.1", keys}});
    }
    void Bind(const Keys &bindings) { desc = BuildChain({{"global", bindings}}); }
    // Runs the binding of op found in the [global] section of desc, as part of a login job with
    // tag 0. The job chain has an empty login section, since these calls take nothing from it.
    int Run(const std::string &op) {
        return TOVUPFModuleRun(op.c_str(), gateway.get(), desc.get(), "global", "login", job.get(), 0);
    }
    // Binds op to call, runs it and gives the stored result, or "<none>".
    std::string Call(const std::string &call, int want = 0) {
        // Bind replaces the whole description, so this is the one binding the run can see. The
        // result table is not cleared here: when a call fails, what an earlier call stored under
        // the same name is still returned.
        Bind({{"${tovu_custom_op}", call}});
        EXPECT_EQ(Run("${tovu_custom_op}"), want) << call << "\n" << tovutest::DumpLogs();
        return Stored("${tovu_custom_op}");
    }
    static std::string Stored(const std::string &op) {
        const char *v = TLIBCSzHashGetValue(pgCustomizeOpResult, op.c_str());
        return v != nullptr ? v : "<none>";
    }
};

TEST_F(Modules, DigestsOfTheEscapedText) {
    // A closing brace written in the call itself gets a backslash before the digest runs, so the
    // text hashed is a\}b, four characters and not three.
    EXPECT_EQ(Call("tovu_md5_hex(a}b)"), Hex("a\\}b"));
    EXPECT_EQ(Call("tovu_md5_base64(abc)"), "kAFQmDzST7DWlj99KOF/cg==");
    EXPECT_EQ(Call("tovu_md5(abc)"), "\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72");
    EXPECT_EQ(Call("tovu_md5_hex(${pass})"), Hex(kPassword));
    // A value is one parameter, digested as it is: commas, braces and a module's name included.
    const std::string odd = "a,b}c${pass}tovu_webpage_get(x)";
    UseRouter({{"brand", "acme"}, {"model", "r1"}, {"version", "2.0"}});
    gateway = BuildChain({{"127.0.0.1", {{"use_custom_account", "on"}, {"user", "admin"}, {"pass", odd}}}});
    // Follows both kinds of brace through one call. The braces inside the value of ${pass} are
    // hashed as they are, while the last "}" is literal text of the call and is hashed as "\}".
    EXPECT_EQ(Call("tovu_md5_hex(t${pass}})"), Hex("t" + odd + "\\}"));
    // The raw digest is kept as text, so it ends at its first zero byte: md5("co") is ab 6c 04 00 ...
    EXPECT_EQ(Call("tovu_md5(co)"), "\xab\x6c\x04");
}

// One helper program and one call. RunsTheHelperProgram writes content to file with the given mode
// in the router's directory, then dispatches call, which must return want. The file written and
// the program called may differ, which is how the rows for missing programs work.
struct ExecCase {
    const char *name;
    const char *file;
    const char *content;
    mode_t mode;
    const char *call;
    int want;
    const char *stored;  // "<none>" when nothing may be stored
    const char *log;     // a message that must be logged, or null
    bool needsPhp;
};

// GoogleTest finds this function by the argument's type. Without it a failing case would be
// printed as the raw bytes of the struct, which are mostly pointers.
void PrintTo(const ExecCase &c, std::ostream *os) { *os << c.name; }

class ExecModules : public Modules, public testing::WithParamInterface<ExecCase> {};

// Started directly, so it needs both the interpreter line and an executable mode. It prints "py"
// and its arguments separated by blanks, and just "py" when it has none.
const char *kPython = "#!/usr/bin/python3\nimport sys\nprint('py', *sys.argv[1:])\n";

TEST_P(ExecModules, RunsTheHelperProgram) {
    const ExecCase &c = GetParam();
    if (c.needsPhp && !tovutest::FileExists("/usr/bin/php")) { GTEST_SKIP() << "php-cli is not installed"; }
    tovutest::WriteFile(dir + "/" + c.file, c.content, c.mode);
    EXPECT_EQ(Call(c.call, c.want), c.stored);
    if (c.log != nullptr) { EXPECT_TRUE(tovutest::HasLog(c.log, LOG_ERR)) << tovutest::DumpLogs(); }
    // Every program started is reaped when the dispatch ends.
    errno = 0;
    // With WNOHANG, waitpid returns 0 while a child still runs and a process id for one that has
    // ended but was not reaped. Only -1 with ECHILD means that no child is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// In the first row the parameters are "  one two" and "three", and the script sees one and three:
// leading blanks are skipped and the parameter ends at its next blank. Its second output line is
// not stored. Scripts with mode 0644 work because a shell or php reads them, while programs
// started directly have 0755. A nonzero exit status is a result for tovu_exec_and_get_return: exit
// 3 stores "3" and the dispatch still returns 0.
INSTANTIATE_TEST_SUITE_P(
    Programs, ExecModules,
    testing::Values(
        ExecCase{"ShellScriptThroughSh", "hello.sh", "echo \"sh $1|$2\"\necho second\n", 0644,
                 "tovu_exec_and_get_output(hello.sh,  one two,three)", 0, "sh one|three\n", nullptr, false},
        ExecCase{"PhpScriptThroughPhp", "hello.php", "<?php echo 'php ', $argv[1], \"\\n\";\n", 0644,
                 "tovu_exec_and_get_output(hello.php, one)", 0, "php one\n", nullptr, true},
        ExecCase{"NoExtensionRunsDirectly", "tool", kPython, 0755, "tovu_exec_and_get_output(tool, arg)", 0,
                 "py arg\n", nullptr, false},
        // "2.0/refresh" has "sh" after its last dot, but only the file's own name counts.
        ExecCase{"DotsOfTheDirectoryDoNotCount", "refresh", kPython, 0755, "tovu_exec_and_get_output(refresh)", 0,
                 "py\n", nullptr, false},
        ExecCase{"UnknownExtensionRunsDirectly", "tool.py", kPython, 0755, "tovu_exec_and_get_output(tool.py, x)", 0,
                 "py x\n", "not support exec file type=/var/lib/portforward/routerdb/acme/r1/2.0/tool.py", false},
        ExecCase{"SilentProgramFails", "quiet.sh", "true\n", 0644, "tovu_exec_and_get_output(quiet.sh)", -1, "<none>",
                 "get line failed err=", false},
        ExecCase{"MissingProgram", "other.sh", "true\n", 0644, "tovu_exec_and_get_output(missing.sh)", -1, "<none>",
                 "cannot find exec path", false},
        ExecCase{"StatusIsTheResult", "exit3.sh", "exit 3\n", 0644, "tovu_exec_and_get_return(exit3.sh)", 0, "3",
                 "Failed to exec = 3", false},
        ExecCase{"StatusZero", "ok.sh", "[ \"$1\" = a ] && exit 0; exit 1\n", 0644,
                 "tovu_exec_and_get_return(ok.sh, a b)", 0, "0", nullptr, false},
        ExecCase{"MissingProgramForStatus", "other.sh", "true\n", 0644, "tovu_exec_and_get_return(gone.sh)", -1,
                 "<none>", "cannot find exec path gone.sh", false}),
    [](const testing::TestParamInfo<ExecCase> &p) { return std::string(p.param.name); });

TEST_F(Modules, LocalRouterProgramsLieInTheSettingsDirectory) {
    UseRouter({{"brand", "acme"}, {"model", "r1"}});  // no version: the local router
    tovutest::WriteFile("/etc/portforward/local.sh", "echo local\n");
    EXPECT_EQ(Call("tovu_exec_and_get_output(local.sh)"), "local\n");
}

TEST_F(Modules, PhpScriptsOpenFilesOnlyBelowTheDatabase) {
    if (!tovutest::FileExists("/usr/bin/php")) { GTEST_SKIP() << "php-cli is not installed"; }
    tovutest::WriteFile(dir + "/data.txt", "inside\n");
    // The "@" silences PHP's warning about the refused file, which could otherwise become the
    // first output line, the one that is stored. The second file is named through __DIR__ because
    // the test runs from another working directory.
    tovutest::WriteFile(dir + "/basedir.php",
                        "<?php $a = @file_get_contents('/etc/hostname');\n"
                        "echo $a === false ? 'blocked' : 'open', ' ', trim(file_get_contents(__DIR__ . '/data.txt')), \"\\n\";\n");
    // "./" is allowed too, so run from a directory that holds nothing of interest.
    ASSERT_EQ(chdir("/var/tmp"), 0);
    std::string result = Call("tovu_exec_and_get_output(basedir.php)");
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(result, "blocked inside\n");
}

TEST_F(Modules, ProgramNamesStayInsideTheRouterDirectory) {
    // Both scripts exist, so a refusal below comes from the name and not from a missing file. From
    // the version directory, four steps up lead past model, brand and routerdb to the directory
    // that holds outside.sh.
    tovutest::WriteFile("/var/lib/portforward/outside.sh", "echo escaped\n");
    tovutest::WriteFile(dir + "/sub/inner.sh", "echo nested\n");
    for (const char *name : {".", "..", "../../../../outside.sh", "sub/inner.sh", "/var/lib/portforward/outside.sh"}) {
        for (const char *module : {"tovu_exec_and_get_output", "tovu_exec_and_get_return"}) {
            tovutest::ClearLogs();
            EXPECT_EQ(Call(std::string(module) + "(" + name + ")", -1), "<none>") << module << " " << name;
            EXPECT_TRUE(tovutest::HasLog("cannot find exec path", LOG_ERR)) << tovutest::DumpLogs();
        }
    }
}

TEST_F(Modules, ThePasswordNeverGoesOnAHelperCommandLine) {
    // The script first writes its arguments to a file, so the absence of that file shows that it
    // was not started at all. That echo is redirected, which makes "ran" the first line on
    // standard output.
    tovutest::WriteFile(dir + "/args.sh", "echo \"$@\" > /var/tmp/args-seen\necho ran\n");
    for (const char *module : {"tovu_exec_and_get_output", "tovu_exec_and_get_return"}) {
        tovutest::ClearLogs();
        EXPECT_EQ(Call(std::string(module) + "(args.sh,x${pass}y)", -1), "<none>") << module;
        EXPECT_TRUE(tovutest::HasLog("refuse to put the router password on the command line of args.sh", LOG_ERR))
            << tovutest::DumpLogs();
        EXPECT_FALSE(tovutest::FileExists("/var/tmp/args-seen"));
    }
    EXPECT_EQ(Call("tovu_exec_and_get_output(args.sh,${user})"), "ran\n");
}

// A helper runs under the helper deadline, its own children with it; the dispatch fails with
// a line naming the helper. One that prints its line and lingers is waited for no longer either.
TEST_F(Modules, AHelperThatOutlivesItsDeadlineFails) {
    // Two seconds is short enough for a quick test and far below the 20 seconds the scripts'
    // background sleep would take. The helpers record that sleep's process id, so the test can
    // check that the helper's own child ended too.
    tovutest::SetDefaultsValue("pf_helper_timeout", "2");
    tovutest::WriteFile(dir + "/slow.sh", "sleep 20 &\necho $! > /var/tmp/slow.pid\nwait\necho late\n");
    tovutest::WriteFile(dir + "/linger.sh", "echo early\nsleep 20 &\necho $! > /var/tmp/slow.pid\nwait\n");
    for (const auto &[call, stored] : {std::pair{"tovu_exec_and_get_output(slow.sh)", "<none>"},
                                       std::pair{"tovu_exec_and_get_return(slow.sh)", "<none>"},
                                       std::pair{"tovu_exec_and_get_output(linger.sh)", "early\n"}}) {
        tovutest::ClearLogs();
        // Removed before each round, so the process id read further down belongs to the helper of
        // this round.
        std::remove("/var/tmp/slow.pid");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Call(call, -1), stored) << call;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << call;
        const std::string helper = std::strstr(call, "linger") != nullptr ? "linger.sh" : "slow.sh";
        EXPECT_TRUE(tovutest::HasLog("helper " + helper + " ran out of its 2 s", LOG_ERR)) << tovutest::DumpLogs();
        const std::string sleeper = tovutest::ReadFile("/var/tmp/slow.pid");
        ASSERT_FALSE(sleeper.empty()) << call;
        EXPECT_TRUE(tovutest::ProcessGoneWithin(std::stoi(sleeper), 5)) << call << ": the helper's own child still runs";
        TOVUPFModuleFree();
        ASSERT_EQ(TOVUPFModuleInit(), 0);
    }
}

TEST_F(Modules, RefusedDispatches) {
    struct Case {
        const char *call;
        const char *log;
    } cases[] = {
        {"tovu_md5_hex(abc", "get parameter error or empty parameter"},
        // The call is split before it is filled, so a binding that is no call fails there.
        {"${nothing}", "get parameter error or empty parameter"},
        {"tovu_webpage_parse_input_param(/tmp/page)", "get parameter error"},
        {"tovu_webpage_parse_input_param(/tmp/no-such-page, t)", "get input param failed"},
        {"tovu_webpage_get()", "get parameter error"},
        {"tovu_exec_and_get_output()", "get parameter error"},
    };
    for (const Case &c : cases) {
        // Several rows expect messages that contain one another, such as "get parameter error".
        // Without clearing, a line logged for one row would satisfy the check of a later one.
        tovutest::ClearLogs();
        EXPECT_EQ(Call(c.call, -1), "<none>") << c.call;
        EXPECT_TRUE(tovutest::HasLog(c.log, LOG_ERR)) << c.call << "\n" << tovutest::DumpLogs();
    }

    EXPECT_EQ(Run("${tovu_custom_unbound}"), -1);
    EXPECT_TRUE(tovutest::HasLog("failed to get op=${tovu_custom_unbound}", LOG_ERR));
    EXPECT_EQ(TOVUPFModuleRun("${tovu_custom_op}", gateway.get(), desc.get(), "global", "login", job.get(), -1), -1);
    EXPECT_EQ(TOVUPFModuleRun("${tovu_custom_op}", nullptr, desc.get(), "global", "login", job.get(), 0), -1);
    EXPECT_EQ(tovutest::CountLogs("Bad parameter", LOG_ERR), 2);

    // A call that names no module does nothing.
    EXPECT_EQ(Call("tovu_nothing(1)"), "<none>");

    TOVUPFModuleFree();
    tovutest::ClearLogs();
    EXPECT_EQ(Run("${tovu_custom_op}"), -1);
    EXPECT_TRUE(tovutest::HasLog("module not init", LOG_ERR));
}

TEST_F(Modules, FailedModuleKeepsTheEarlierResult) {
    EXPECT_EQ(Call("tovu_md5_hex(abc)"), Hex("abc"));
    // Fails before the digest would run: nothing replaces the stored value.
    EXPECT_EQ(Call("tovu_exec_and_get_output+tovu_md5_hex(missing.sh)", -1), Hex("abc"));
}

// Each test gets its own server, so Requests() lists the requests of that test alone and can be
// compared as a whole.
class ModulesWithServer : public Modules {
protected:
    tovutest::HttpServer server;
    void SetUp() override {
        Modules::SetUp();
        ASSERT_TRUE(server.Start());
    }
};

TEST_F(ModulesWithServer, FetchedPageYieldsItsHiddenInput) {
    server.AddPage("login.html",
                   "<html><body>\n"
                   "<form action=\"/login.cgi\" method=\"post\">\n"
                   "  <input type=\"text\" name=\"user\" value=\"\">\n"
                   "  <input type=\"hidden\" name=\"token\" value=\"Tk-42\"/>\n"
                   "</form></body></html>\n");
    // The page operation has to run first: it saves the page under the path that the two parse
    // operations read. TOKEN finds the input named token, so the case of the name does not matter.
    // A name that is not on the page succeeds with an empty result.
    Bind({{"${tovu_custom_page}", "tovu_webpage_get(" + server.Url("/page/login.html") + ")"},
          {"${tovu_custom_token}", "tovu_webpage_parse_input_param(/tmp/pfWebPageGet,TOKEN)"},
          {"${tovu_custom_absent}", "tovu_webpage_parse_input_param(/tmp/pfWebPageGet,nothing)"}});
    ASSERT_EQ(Run("${tovu_custom_page}"), 0) << tovutest::DumpLogs();
    EXPECT_EQ(Stored("${tovu_custom_page}"), "/tmp/pfWebPageGet");
    ASSERT_EQ(Run("${tovu_custom_token}"), 0) << tovutest::DumpLogs();
    EXPECT_EQ(Stored("${tovu_custom_token}"), "Tk-42");
    ASSERT_EQ(Run("${tovu_custom_absent}"), 0);
    EXPECT_EQ(Stored("${tovu_custom_absent}"), "");
    // A single request for three operations shows that parsing reads the saved page and does not
    // fetch it again.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, "/page/login.html");
}

TEST_F(ModulesWithServer, ModulesRunInTheirOrderAndTheLastResultStays) {
    const std::string url = server.Url("/page/none");
    // The digest is named first, yet its result is the one that stays, so the fetch ran before it.
    // The order is the runtime's own and not that of the names in the call. Both modules receive
    // the same parameter, the address.
    EXPECT_EQ(Call("tovu_md5_hex+tovu_webpage_get(" + url + ")"), Hex(url));
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].target, "/page/none");
}

}  // namespace
