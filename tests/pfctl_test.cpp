// pfctl as an administrator and a database author use it: the built binary run inside the
// sandbox, against the sample router database and the simulated router.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/programs.h"
#include "support/rules_route.h"
#include "support/routerdb_files.h"
#include "support/sim_router_process.h"

namespace {

namespace fs = std::filesystem;
using tovutest::FileExists;
using tovutest::Lines;
using tovutest::ReadFile;
using tovutest::SimRouter;
using tovutest::SimRouterOptions;
using tovutest::WriteFile;

// The program path and the source directory come from the build, and the two settings paths from
// the library's own header. The messages expected below spell the settings paths out, so a moved
// file means changing those texts as well.
constexpr const char *kPfctl = PFCTL_PATH;
constexpr const char *kRuleFile = tovu::paths::kRuleConf;
constexpr const char *kRouterFile = tovu::paths::kRouterConf;
// Tests search settings files and command output for this text to show that the password did not
// get there. It must therefore stay a string that would not turn up in them for another reason.
constexpr const char *kPassword = "Sesame-7f3e";
constexpr const char *kSampleDb = TOVU_SOURCE_DIR "/data/routerdb";

using Result = tovutest::ProgramResult;

std::vector<std::string> PfctlLine(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {kPfctl};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Runs pfctl with its own standard input, output and error, and without a controlling
// terminal, so that nothing can prompt.
Result Pfctl(const std::vector<std::string> &args, const std::string &input = "") {
    // The streams are kept apart because the tests compare them separately: results are expected
    // on standard output, complaints on standard error. A password for --password-stdin is passed
    // as input with its newline.
    tovutest::ProgramOptions options;
    options.input = input;
    options.mergeError = false;
    options.noTerminal = true;
    return tovutest::RunProgram(PfctlLine(args), options);
}

// Runs pfctl on a pseudo-terminal, as a user at a terminal sees it.
Result PfctlOnTerminal(const std::vector<std::string> &args) { return tovutest::RunOnTerminal(PfctlLine(args)); }

// Replaces the first occurrence and no other. Missing text is recorded as a failure and the text
// comes back unchanged, so a sample file that has changed shows up here and not as a puzzling
// result of the broken copy it was meant to give.
std::string ReplaceOnce(std::string text, const std::string &from, const std::string &to) {
    auto at = text.find(from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "fixture text not found: " << from;
        return text;
    }
    return text.replace(at, from.size(), to);
}

// 1-based number of the line on which marker ends.
int LineOf(const std::string &text, const std::string &marker) {
    // Counts the newlines up to the end of the marker, so a marker that spans two lines gives the
    // number of the second. That lets a caller pick out a line whose text also occurs earlier, by
    // putting the line before it into the marker. Absent text gives -1.
    auto at = text.find(marker);
    if (at == std::string::npos) { return -1; }
    auto end = text.begin() + static_cast<long>(at + marker.size());
    return 1 + static_cast<int>(std::count(text.begin(), end, '\n'));
}

// The order in which a directory is read is unspecified, so the names are sorted and can be
// compared with a fixed list.
std::vector<std::string> NamesIn(const char *dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) { names.push_back(e.path().filename().string()); }
    std::sort(names.begin(), names.end());
    return names;
}

class PfctlTool : public testing::Test {
protected:
    void SetUp() override {
        // InstallSampleDatabase returns a description of what went wrong, and an empty string
        // means success.
        std::string problem = tovutest::InstallSampleDatabase();
        ASSERT_TRUE(problem.empty()) << problem;
    }

    // Sets up a router through pfctl itself, so the tests start from a settings file in the form
    // the tool writes, with the password enciphered. The default port is the one on which the
    // simulated router is reached. The ASSERT inside ends just this helper; the calling test goes
    // on after the failure is recorded.
    void SetRouter(const std::string &address, int port = 8080) {
        Result r = Pfctl({"router", "set", address, "--brand", "samplenet", "--model", "basic100", "--version", "1.0",
                          "--conn-port", std::to_string(port), "--user", "admin", "--password-stdin"},
                         std::string(kPassword) + "\n");
        ASSERT_EQ(r.rc, 0) << testing::PrintToString(r);
    }
};

TEST_F(PfctlTool, RulesAreAddedWithTheNextFreeIdAndListed) {
    SetRouter("127.0.0.1");
    Result a = Pfctl({"rules", "add", "--sport", "80,443,6881-6889", "--rport", "8080,8443,16881-16889", "--proto",
                      "TCP", "--router", "127.0.0.1", "--ip", "192.168.1.20"});
    // Leaves out --rport and --router and adds --disabled. The stored rule then has r_port equal
    // to s_port, r_ip set to the one configured router, and enabled=0.
    Result b = Pfctl({"rules", "add", "--sport", "22", "--proto", "udp", "--disabled"});
    ASSERT_EQ(a.rc, 0) << testing::PrintToString(a);
    ASSERT_EQ(b.rc, 0) << testing::PrintToString(b);
    EXPECT_EQ(a.out, "added rule 1\n");
    EXPECT_EQ(b.out, "added rule 2\n");
    // Stored as given, the protocol in lower case.
    EXPECT_EQ(ReadFile(kRuleFile),
              "[1]\nenabled=1\ns_port=80,443,6881-6889\nr_port=8080,8443,16881-16889\nprotocol name=tcp\n"
              "s_ip=192.168.1.20\nr_ip=127.0.0.1\n"
              "[2]\nenabled=0\ns_port=22\nr_port=22\nprotocol name=udp\nr_ip=127.0.0.1\n");

    // A removed id is not handed out again.
    ASSERT_EQ(Pfctl({"rules", "remove", "1"}).rc, 0);
    // Id 1 is free again at this point and 2 is the highest in use, so the new rule becomes 3.
    EXPECT_EQ(Pfctl({"rules", "add", "--sport", "21", "--proto", "all"}).out, "added rule 3\n");
    ASSERT_EQ(Pfctl({"rules", "enable", "2"}).rc, 0);

    Result list = Pfctl({"rules", "list"});
    ASSERT_EQ(list.rc, 0) << testing::PrintToString(list);
    std::vector<std::string> rows = Lines(list.out);
    ASSERT_EQ(rows.size(), 3u) << list.out;
    // Searching backwards from position 0 can match at the very start and nowhere else, so a
    // result of 0 means "begins with". The same test for a prefix is used throughout this file.
    EXPECT_EQ(rows[0].rfind("ID", 0), 0u);
    EXPECT_EQ(rows[1].rfind("2 ", 0), 0u);
    EXPECT_NE(rows[1].find(" on "), std::string::npos) << rows[1];
    EXPECT_NE(rows[1].find("127.0.0.1"), std::string::npos) << rows[1];
    EXPECT_EQ(rows[2].rfind("3 ", 0), 0u);
}

// A rule without --router goes where an apply without an address goes: the only router, else the
// default gateway; with neither it is refused instead of tied to a router that is not there.
TEST_F(PfctlTool, RuleWithoutRouterFollowsTheRuleThatPicksARouter) {
    // The default route takes part in the choice of a router, so it has to be gone before the case
    // without a gateway can be tested.
    tovutest::RemoveDefaultRoutes();
    SetRouter("127.0.0.1");
    SetRouter("127.0.0.2");
    Result refused = Pfctl({"rules", "add", "--sport", "22", "--proto", "tcp"});
    EXPECT_EQ(refused.rc, 1) << testing::PrintToString(refused);
    EXPECT_NE(refused.err.find("several routers are set up and this machine has no default gateway"), std::string::npos)
        << refused.err;
    // The refusal comes before anything is written: the rule file is not even created.
    EXPECT_FALSE(FileExists(kRuleFile));
    Result apply = Pfctl({"apply"});
    EXPECT_NE(apply.err.find("holds several routers (127.0.0.1, 127.0.0.2) and there is no default gateway"),
              std::string::npos) << apply.err;

    ASSERT_TRUE(tovutest::AddDefaultRoute({"via", "127.0.0.2", "dev", "lo"}));
    ASSERT_EQ(Pfctl({"rules", "add", "--sport", "22", "--proto", "tcp"}).rc, 0);
    // With several routers the rule is stored without an address, so it follows whatever the
    // default gateway is when it is applied. With a single router, by contrast, pfctl writes that
    // router's address into the rule.
    EXPECT_EQ(ReadFile(kRuleFile).find("r_ip"), std::string::npos) << ReadFile(kRuleFile);
    EXPECT_NE(Pfctl({"rules", "list"}).out.find("(default gateway)"), std::string::npos);
    tovutest::RemoveDefaultRoutes();
}

// The one choice of a router that pfctl and the road share, step by step as routers are set up
// and the default gateway comes and goes.
TEST_F(PfctlTool, TheLibrarysRouterChoice) {
    // Returns how the router was chosen together with its address. The buffer has 64 zeroed bytes
    // whatever size is announced, so a call that refuses leaves an empty string to compare, and a
    // small size can be tried without a second buffer.
    auto choose = [](const char *named, int size = 64) {
        char chosen[64] = {};
        int how = TOVUPFRouterChoose(named, chosen, size);
        return std::pair<int, std::string>{how, chosen};
    };
    using Choice = std::pair<int, std::string>;
    tovutest::RemoveDefaultRoutes();
    EXPECT_EQ(choose(nullptr), (Choice{TOVUPF_ROUTER_NONE, ""}));
    // A named address is taken as it is. No router is configured at this point, so the function
    // does not check the name against the settings file.
    EXPECT_EQ(choose("10.1.1.1"), (Choice{TOVUPF_ROUTER_NAMED, "10.1.1.1"}));
    SetRouter("127.0.0.1");
    // An empty name counts as no name, the same as null.
    EXPECT_EQ(choose(""), (Choice{TOVUPF_ROUTER_ONLY, "127.0.0.1"}));
    SetRouter("127.0.0.2");
    // Two routers and no default gateway leave nothing to decide by, so the result is ambiguous
    // and no address is given.
    EXPECT_EQ(choose(nullptr), (Choice{TOVUPF_ROUTER_AMBIGUOUS, ""}));
    ASSERT_TRUE(tovutest::AddDefaultRoute({"via", "127.0.0.2", "dev", "lo"}));
    EXPECT_EQ(choose(nullptr), (Choice{TOVUPF_ROUTER_GATEWAY, "127.0.0.2"}));
    // Too small for the address: refused, never cut.
    EXPECT_EQ(choose(nullptr, 5), (Choice{TOVUPF_ROUTER_BAD_PARAMETER, ""}));
    // A missing buffer is refused with the same code as one that is too small.
    EXPECT_EQ(TOVUPFRouterChoose(nullptr, nullptr, 64), TOVUPF_ROUTER_BAD_PARAMETER);
    tovutest::RemoveDefaultRoutes();
}

// Whatever is refused, is refused before anything is written.
struct Refusal {
    const char *name;
    // The whole command line after the program name. It runs after a router and rule 1 have been
    // set up, so a row can refer to both.
    std::vector<std::string> args;
    // Standard input of the command. It matters to the row that reads a password from there, where
    // a lone newline stands for an empty password.
    const char *input;
    const char *error;              // on standard error
    const char *routerConfTail = "";  // appended to the settings before the command
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

const Refusal kRefusals[] = {
    {"PortAboveRange", {"rules", "add", "--sport", "80,70000", "--proto", "tcp"}, "", "70000 is not a port number"},
    {"PortZeroInRange", {"rules", "add", "--sport", "0-10", "--proto", "tcp"}, "", "0 is not a port number"},
    {"PortNotANumber", {"rules", "add", "--sport", "http", "--proto", "tcp"}, "", "\"http\" is not a port number"},
    // The command line takes ports strictly, whatever a hand-written file may hold.
    {"NoPortAtAll", {"rules", "add", "--sport", ",,", "--proto", "tcp"}, "", "\",,\" has an empty entry"},
    {"PortWithABlank", {"rules", "add", "--sport", " 80", "--proto", "tcp"}, "", "\" 80\" is not a port number: digits only"},
    {"PortListEndsInAComma", {"rules", "add", "--sport", "80,", "--proto", "tcp"}, "", "\"80,\" has an empty entry"},
    {"PortListWithTwoCommas", {"rules", "add", "--sport", "80,,443", "--proto", "tcp"}, "", "has an empty entry"},
    {"RangeWithABlank", {"rules", "add", "--sport", "80 -90", "--proto", "tcp"}, "", "\"80 -90\" is not a port number"},
    {"PortWithASign", {"rules", "add", "--sport", "+80", "--proto", "tcp"}, "", "\"+80\" is not a port number"},
    {"RouterPortsEmpty", {"rules", "add", "--sport", "80", "--rport", "", "--proto", "tcp"}, "", "--rport: no port given"},
    {"ControlBytesShownEscaped", {"rules", "add", "--sport", "8\x1b[2J0", "--proto", "tcp"}, "", "\"8\\x1b[2J0\" is not"},
    {"NameTakenByAnId", {"rules", "add", "--sport", "81", "--proto", "tcp", "--name", "1"}, "",
     "a name of digits alone would read as a rule id"},
    {"NameWithATab", {"rules", "add", "--sport", "81", "--proto", "tcp", "--name", "a\tb"}, "",
     "\"a\\x09b\": a name cannot hold control characters"},
    {"RenameUnknownRule", {"rules", "rename", "nosuch", "web"}, "", "no rule nosuch in /etc/portforward/rule.conf"},
    {"ProtocolUnknown", {"rules", "add", "--sport", "80", "--proto", "icmp"}, "", "\"icmp\" is not a protocol"},
    {"ProtocolBothSpelledOut", {"rules", "add", "--sport", "80", "--proto", "tcp_udp"}, "", "is not a protocol"},
    {"RouterNotConfigured", {"rules", "add", "--sport", "80", "--proto", "tcp", "--router", "10.9.9.9"}, "",
     "no router 10.9.9.9 in /etc/portforward/router.conf"},
    {"PortsDoNotPair", {"rules", "add", "--sport", "80,81", "--rport", "80", "--proto", "tcp"}, "",
     "they pair entry by entry"},
    {"RangesOfOtherLengths", {"rules", "add", "--sport", "100-110", "--rport", "200-205", "--proto", "tcp"}, "",
     "ranges of the same length"},
    {"HostNotAnAddress", {"rules", "add", "--sport", "80", "--proto", "tcp", "--ip", "nas.local"}, "",
     "\"nas.local\" is not an IPv4 address"},
    // Addresses the library's rule check refuses: none names one LAN host.
    {"HostThisNetwork", {"rules", "add", "--sport", "80", "--proto", "tcp", "--ip", "0.0.0.0"}, "", "names no single host"},
    {"HostBroadcast", {"rules", "add", "--sport", "80", "--proto", "tcp", "--ip", "255.255.255.255"}, "",
     "names no single host"},
    {"HostMulticast", {"rules", "add", "--sport", "80", "--proto", "tcp", "--ip", "224.0.0.1"}, "", "names no single host"},
    {"RemoveUnknownId", {"rules", "remove", "1", "99"}, "", "no rule 99"},
    {"ApplyToUnknownRouter", {"apply", "10.9.9.9"}, "", "no router 10.9.9.9 in /etc/portforward/router.conf"},
    {"RouterPortNotAPort", {"router", "set", "127.0.0.1", "--conn-port", "99999"}, "", "is not a port number"},
    {"RouterModelEscapes", {"router", "set", "127.0.0.1", "--model", ".."}, "", "\"..\" is not a directory name"},
    {"RouterHalfNamed", {"router", "set", "127.0.0.2", "--brand", "samplenet"}, "", "go together"},
    // What the library would refuse when it reads the address later.
    {"UpnpUrlPortAboveRange", {"router", "set", "127.0.0.1", "--upnp-url", "http://192.168.1.1:99999/d.xml"}, "",
     "--upnp-url: \"http://192.168.1.1:99999/d.xml\" is not"},
    {"UpnpUrlUserinfo", {"router", "set", "127.0.0.1", "--upnp-url", "http://192.168.1.1:5@192.168.1.9/d.xml"}, "",
     "--upnp-url: "},
    {"UpnpUrlEmptyPort", {"router", "set", "127.0.0.1", "--upnp-url", "http://192.168.1.1:/d.xml"}, "", "--upnp-url: "},
    {"EmptyPasswordOnStdin", {"router", "set", "127.0.0.1", "--password-stdin"}, "\n", "empty password"},
    {"NoTerminalToPromptOn", {"router", "set", "127.0.0.1", "--password"}, "", "no terminal to ask for the password"},
    {"NoDatabaseVersion", {"db", "version"}, "", "no router database version installed"},
    {"StoredPasswordDoesNotDecipher", {"router", "set", "10.0.0.9", "--conn-port", "81"}, "",
     "the stored password of router 10.0.0.9 cannot be deciphered on this machine",
     "[10.0.0.9]\nuse_custom_account=on\nuser=admin\npass=$AG1$bm90IHN0b3JlZCBoZXJl\n"},
    {"ApplyWithUndecipherablePassword", {"apply", "10.0.0.9"}, "", "set it again with 'pfctl router set 10.0.0.9 --password'",
     "[10.0.0.9]\nuse_custom_account=on\nuser=admin\npass=$AG1$bm90IHN0b3JlZCBoZXJl\n"},
    {"UnknownModel", {"router", "set", "127.0.0.3", "--brand", "samplenet", "--model", "nosuch", "--version", "1.0"}, "",
     "the installed router database has no samplenet nosuch(1.0)"},
    {"ReversedRange", {"rules", "add", "--sport", "80-70", "--proto", "tcp"}, "", "range 80-70 runs backwards"},
    // What follows an option that takes a value is its value, even where it reads as -v.
    {"VerboseIsTheValueOfSport", {"rules", "add", "--sport", "-v", "--proto", "tcp"}, "", "--sport: \"-v\" is not a port number"},
    {"RemoveUnknownRouter", {"router", "remove", "10.9.9.9"}, "", "no router 10.9.9.9"},
    // The library's reason, from its last error: no system log needed to see it.
    {"MappingsOfAWebRouter", {"mappings", "127.0.0.1"}, "",
     "cannot list the mappings of 127.0.0.1: 127.0.0.1 is reached by its web pages (method web), which list no mappings"},
    {"RemovingMappingsOfAWebRouter", {"mappings", "127.0.0.1", "--remove"}, "",
     "could not remove our mappings: 127.0.0.1 is reached by its web pages (method web)"},
    // A rewrite would keep only what the reader saw: the damaged line would be lost.
    {"SettingsLineDamaged", {"router", "set", "127.0.0.1", "--conn-port", "81"}, "",
     "/etc/portforward/router.conf:10: neither a [section] nor a key=value line", "garbage line\n"},
};

class RefusedCommand : public PfctlTool, public testing::WithParamInterface<Refusal> {};

// Builds the same starting state for each row, runs the refused command and compares both settings
// files byte for byte.
TEST_P(RefusedCommand, SaysWhyAndLeavesTheFilesAsTheyWere) {
    const Refusal &refusal = GetParam();
    SetRouter("127.0.0.1");
    ASSERT_EQ(Pfctl({"rules", "add", "--sport", "8080", "--rport", "80", "--proto", "tcp", "--router", "127.0.0.1"}).rc, 0);
    // The row's extra settings are added directly, since pfctl would not write such lines itself.
    // The copies for the comparison are taken afterwards and so include them.
    WriteFile(kRouterFile, ReadFile(kRouterFile) + refusal.routerConfTail);
    std::string rules = ReadFile(kRuleFile);
    std::string routers = ReadFile(kRouterFile);

    Result r = Pfctl(refusal.args, refusal.input);

    // Exit status 1 stands for a command that was understood but refused. A command line that
    // cannot be understood gives 2, as the tests of refused lines expect.
    EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err.rfind("pfctl: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(refusal.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(kRuleFile), rules);
    EXPECT_EQ(ReadFile(kRouterFile), routers);
    // A write by pfctl over an existing file leaves a .bak beside it, and so far pfctl has written
    // each file just once. Exactly two names therefore mean that there was no rewrite and that no
    // temporary file was left behind.
    EXPECT_EQ(NamesIn("/etc/portforward"), (std::vector<std::string>{"router.conf", "rule.conf"}));
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Refusals, RefusedCommand, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal> &p) { return std::string(p.param.name); });

// The verbs of pfctl, each named by its words.
const std::vector<std::vector<std::string>> kVerbs = {
    {"apply"},          {"rules", "list"},   {"rules", "add"},    {"rules", "remove"},    {"rules", "enable"},
    {"rules", "disable"}, {"rules", "rename"}, {"rules", "check"}, {"router", "show"}, {"router", "set"},
    {"router", "remove"}, {"router", "detect"},
    {"models"},         {"mappings"},        {"keep"},            {"db", "version"},      {"db", "update"},
    {"db", "install"},  {"db", "check"},     {"db", "encipher"},  {"db", "decipher"},     {"db", "build"},
    {"db", "publish"},
};

// Takes the first list by value and extends that copy, so the verb lists passed in stay as they
// are and calls can be nested.
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --help anywhere on a verb's line is that verb's help, not its group's, and does nothing else.
TEST(PfctlCommandLine, EveryVerbHasItsOwnHelpWhereverHelpIsAsked) {
    std::string commands = Pfctl({"--help"}).out;
    for (const std::vector<std::string> &verb : kVerbs) {
        std::string words = verb.size() == 1 ? verb[0] : verb[0] + " " + verb[1];
        // The newline and two blanks in front and the blank behind tie the match to a whole entry
        // of the command list, so a mention of the words inside a sentence does not count.
        EXPECT_NE(commands.find("\n  " + words + " "), std::string::npos) << words << " is missing from pfctl --help";
        // Help is asked for after the verb, with -h after a leading -v, after an operand, after an
        // option that does not exist, and through the word help. The fourth line would be an error
        // without --help, so help has to win over the complaint.
        const std::vector<std::vector<std::string>> lines = {
            Joined(verb, {"--help"}),
            Joined(Joined({"-v"}, verb), {"-h"}),
            Joined(verb, {"10.9.9.9", "--help"}),
            Joined(verb, {"--not-an-option", "--help"}),
            Joined(Joined({"help"}, verb), {}),
        };
        for (const std::vector<std::string> &line : lines) {
            Result r = Pfctl(line);
            SCOPED_TRACE(testing::PrintToString(line));
            EXPECT_EQ(r.rc, 0) << testing::PrintToString(r);
            EXPECT_EQ(r.err, "");
            std::vector<std::string> out = Lines(r.out);
            ASSERT_FALSE(out.empty());
            // The usage line either ends after the verb's words or goes on with a blank. A longer
            // word that merely begins the same way would not pass.
            EXPECT_TRUE(out[0] == "usage: pfctl " + words || out[0].rfind("usage: pfctl " + words + " ", 0) == 0) << out[0];
            // One verb's usage, not its group's list of them.
            EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string &l) { return l.rfind("       pfctl ", 0) == 0; }),
                      0) << r.out;
        }
    }
    // Some of the lines name verbs that change settings, so the absence of both files shows that
    // asking for help ran none of them.
    EXPECT_FALSE(FileExists(kRuleFile));
    EXPECT_FALSE(FileExists(kRouterFile));
}

struct LineRefusal {
    const char *name;
    std::vector<std::string> args;
    const char *command;  // the words named in the refusal
    // The text between the command's name and the line that points to the help, without its
    // newline. The test rebuilds the whole of standard error around it.
    const char *says;
};

void PrintTo(const LineRefusal &r, std::ostream *os) { *os << r.name; }

// Where several options do not belong, the first is the one named: "--force --brand nonsense"
// complains about --force. An option known to other verbs is answered with the list of those
// verbs, and one that no verb has is simply unknown. An empty command field means that not even a
// group was recognised, so the message comes from pfctl itself.
const LineRefusal kLineRefusals[] = {
    {"OptionOfSetGivenToDetect", {"router", "detect", "127.0.0.1", "--force"}, "router detect",
     "--force does not belong to 'router detect'; it is an option of 'router set' and 'model draft'"},
    {"OptionsOfSetWithAValue", {"router", "detect", "127.0.0.1", "--force", "--brand", "nonsense"}, "router detect",
     "--force does not belong to 'router detect'; it is an option of 'router set' and 'model draft'"},
    {"OptionOfAddGivenToList", {"rules", "list", "--sport=80"}, "rules list",
     "--sport does not belong to 'rules list'; it is an option of 'rules add'"},
    {"OptionOfSeveralVerbs", {"db", "update", "-o", "x"}, "db update",
     "-o does not belong to 'db update'; it is an option of 'db encipher', 'db decipher', 'db publish' and 'model draft'"},
    {"OptionOfNoVerb", {"mappings", "--bogus"}, "mappings", "unknown option --bogus"},
    {"ValueMissing", {"apply", "--delay"}, "apply", "--delay needs a value"},
    {"ValueOnAFlag", {"apply", "--dry-run=yes"}, "apply", "--dry-run takes no value"},
    {"VerbUnknownInItsGroup", {"router", "reboot"}, "router", "unknown router command 'reboot'"},
    {"GroupWithoutAVerb", {"db", "--allow-downgrade"}, "db",
     "missing version, update, install, check, encipher, decipher, build or publish"},
    {"CommandUnknown", {"-v", "reboot"}, "", "unknown command 'reboot'"},
    {"HelpAfterTheEndOfOptions", {"--", "--help"}, "", "unknown command '--help'"},
};

// Needs no sample database, unlike RefusedCommand: these lines are turned down while the command
// line is being read.
class RefusedLine : public testing::TestWithParam<LineRefusal> {};

// A line that names no verb, or gives a verb what it does not take, runs nothing.
TEST_P(RefusedLine, SaysWhatIsWrongAndWhereHelpIs) {
    const LineRefusal &c = GetParam();
    Result r = Pfctl(c.args);
    // The refusal and the hint both name the command as far as it was recognised: "pfctl router
    // detect" for a verb, "pfctl router" for a group with a bad verb, and plain "pfctl" otherwise.
    std::string who = *c.command == '\0' ? "pfctl" : std::string("pfctl ") + c.command;
    // Status 2 keeps a mistake on the command line apart from a command that ran and failed, which
    // gives 1.
    EXPECT_EQ(r.rc, 2) << testing::PrintToString(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, who + ": " + c.says + "\nTry '" + who + " --help'.\n");
}

INSTANTIATE_TEST_SUITE_P(Lines, RefusedLine, testing::ValuesIn(kLineRefusals),
                         [](const testing::TestParamInfo<LineRefusal> &p) { return std::string(p.param.name); });

// "--" ends the options, before a verb's words as after them: what follows is an operand.
TEST_F(PfctlTool, DoubleDashEndsTheOptions) {
    // With neither a router in the settings nor a default gateway, an apply has no target. The
    // message that says so proves that apply was recognised as the verb although it follows "--".
    tovutest::RemoveDefaultRoutes();
    Result apply = Pfctl({"--", "apply"});
    EXPECT_EQ(apply.rc, 1) << testing::PrintToString(apply);
    EXPECT_EQ(apply.err, "pfctl: no routers in /etc/portforward/router.conf and no default gateway; add one with "
                         "'pfctl router set ROUTER-IP ...'\n");
    // After "--" the text --dry-run is taken as the router's address. The status is 1 and not 2
    // because the line itself is well formed and the operand is what fails.
    Result operand = Pfctl({"-v", "apply", "--", "--dry-run"});
    EXPECT_EQ(operand.rc, 1) << testing::PrintToString(operand);
    EXPECT_EQ(operand.err, "pfctl: \"--dry-run\" is not an IPv4 address\n");
    SetRouter("127.0.0.1");
    // Without "--" the "-1" would look like an option. Here it is looked up as a rule id, and the
    // answer is that there is no such rule.
    Result id = Pfctl({"rules", "remove", "--", "-1"});
    EXPECT_EQ(id.rc, 1) << testing::PrintToString(id);
    EXPECT_EQ(id.err, "pfctl: no rule -1 in /etc/portforward/rule.conf; nothing was changed\n");
}

// Every file below /etc/portforward, whole.
std::string EverythingIn(const char *dir) {
    std::string all;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        // Reads the .bak copies too, since they are regular files in the same directory. A
        // password left in a copy would be found just as well.
        if (e.is_regular_file()) { all += ReadFile(e.path().string()); }
    }
    return all;
}

// Gives the pass value as it stands in the settings file, still enciphered, or an empty string
// when the router or the key is missing. The value is copied into a std::string before the table
// that holds it is freed.
std::string StoredPassOf(const std::string &router) {
    PSZHASH table = TLIBCSzHashAlloc(512);
    std::string stored;
    if (TLIBCFileGetSection(kRouterFile, router.c_str(), &table) > 0 && TLIBCSzHashGetValue(table, "pass") != nullptr) {
        stored = TLIBCSzHashGetValue(table, "pass");
    }
    TLIBCSzHashFree(table);
    return stored;
}

// One router's password lost (the machine's key replaced) leaves the others usable, and setting
// that password again mends it.
TEST_F(PfctlTool, UndecipherablePasswordCostsOnlyItsRouterAndCanBeSetAgain) {
    SetRouter("127.0.0.1");
    // The pass value has the outward form of a stored password but cannot be deciphered here,
    // which is the state left when the machine's key has been replaced.
    const std::string lost = "[10.0.0.9]\nuse_custom_account=on\nuser=admin\npass=$AG1$bm90IHN0b3JlZCBoZXJl\n";
    WriteFile(kRouterFile, ReadFile(kRouterFile) + lost);

    // Changing one router rewrites the whole file, so the other router's section has to be carried
    // over without being deciphered. The check after it looks for that section byte for byte.
    Result other = Pfctl({"router", "set", "127.0.0.1", "--conn-port", "81"});
    ASSERT_EQ(other.rc, 0) << testing::PrintToString(other);
    EXPECT_NE(ReadFile(kRouterFile).find(lost), std::string::npos) << "kept as it was";
    // No router is running, so a failed login is the expected end. It shows that the run got past
    // reading the settings although another section holds a password that cannot be read.
    Result apply = Pfctl({"apply", "127.0.0.1"});
    EXPECT_NE(apply.err.find("login to 127.0.0.1 failed"), std::string::npos) << "read on its own: " << apply.err;
    EXPECT_NE(Pfctl({"router", "show", "10.0.0.9"}).out.find("cannot be deciphered on this machine: set it again"),
              std::string::npos);

    Result mend = Pfctl({"router", "set", "10.0.0.9", "--password-stdin"}, "new-secret\n");
    ASSERT_EQ(mend.rc, 0) << testing::PrintToString(mend);
    // Here the decipher function returns nonzero for success and writes the plain text to the
    // buffer. Comparing that text shows that the newline ending standard input did not become part
    // of the password.
    char plain[1024] = {};
    ASSERT_NE(TLIBCCryptSzDecrypt(StoredPassOf("10.0.0.9").c_str(), plain, sizeof plain), 0);
    EXPECT_STREQ(plain, "new-secret");
}

// Every write keeps the file it replaced; a file that would not read back is never rewritten.
TEST_F(PfctlTool, SettingsFilesAreKeptBesideAndNeverRewrittenWhenDamaged) {
    SetRouter("127.0.0.1");
    std::string before = ReadFile(kRouterFile);
    ASSERT_EQ(Pfctl({"router", "set", "127.0.0.1", "--conn-port", "81"}).rc, 0);
    // The copy holds the file as it was just before the latest write, not the first version of it.
    EXPECT_EQ(ReadFile(std::string(kRouterFile) + ".bak"), before);
    EXPECT_NE(ReadFile(kRouterFile), before);

    // The length is given explicitly because the text holds a zero byte, at which a string built
    // from a plain literal would end. The control bytes begin on the third line, after the section
    // header and one key, and that is the line the message names.
    const std::string damaged("[1]\nenabled=1\n\x7f\x45LF\x02\x01\x00\x00binary", 28);
    WriteFile(kRuleFile, damaged);
    Result r = Pfctl({"rules", "add", "--sport", "21", "--proto", "tcp"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find("/etc/portforward/rule.conf:3: holds control bytes"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(kRuleFile), damaged);
    // No copy was made, so the command stopped before it began to write.
    EXPECT_FALSE(FileExists(std::string(kRuleFile) + ".bak"));
}

// A rule is given by its id or its name; a rename keeps the id, which marks what the router
// holds for the rule, and no two rules share a name or a name and an id.
TEST_F(PfctlTool, RulesAreGivenByIdOrNameAndARenameKeepsTheId) {
    SetRouter("127.0.0.1");
    ASSERT_EQ(Pfctl({"rules", "add", "--sport", "80", "--proto", "tcp", "--name", "web"}).out, "added rule 1 (web)\n");
    ASSERT_EQ(Pfctl({"rules", "add", "--sport", "25", "--proto", "tcp", "--name", "mail"}).rc, 0);
    std::string before = ReadFile(kRuleFile);
    // Names are compared without regard to case, so both WEB and Web count as the name web that
    // rule 1 already has. One command tries to add a rule with it and the other to rename a rule
    // to it.
    for (const std::vector<std::string> &taken : std::vector<std::vector<std::string>>{
             {"rules", "add", "--sport", "81", "--proto", "tcp", "--name", "WEB"}, {"rules", "rename", "mail", "Web"}}) {
        Result r = Pfctl(taken);
        EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
        EXPECT_NE(r.err.find("is taken by rule 1 (web); nothing was changed"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(kRuleFile), before);
    }

    Result renamed = Pfctl({"rules", "rename", "web", "www"});
    EXPECT_EQ(renamed.out, "rule 1 (web) is now called www\n") << testing::PrintToString(renamed);
    // One command may mix names and ids. The answers come in the order given, and both name the
    // rule by its id with its name in brackets.
    Result disabled = Pfctl({"rules", "disable", "www", "2"});
    EXPECT_EQ(disabled.out, "disabled rule 1 (www)\ndisabled rule 2 (mail)\n") << testing::PrintToString(disabled);
    EXPECT_EQ(Pfctl({"rules", "remove", "MAIL"}).out, "removed rule 2 (mail)\n");
    // The remaining rule shows all the edits together: the id is still 1, the name is the new one
    // and enabled is 0. The rule called mail is gone, found by its name in capital letters.
    EXPECT_EQ(ReadFile(kRuleFile),
              "[1]\nenabled=0\ns_port=80\nr_port=80\nprotocol name=tcp\nname=www\nr_ip=127.0.0.1\n");
    std::vector<std::string> rows = Lines(Pfctl({"rules", "list"}).out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].rfind("ID  NAME  STATE", 0), 0u) << rows[0];
    EXPECT_EQ(rows[1].rfind("1   www   off", 0), 0u) << rows[1];
}

// A hand-written file may hold what a terminal obeys or cannot show: listed, it is escaped.
TEST_F(PfctlTool, ListingsShowControlBytesAndBrokenTextEscaped) {
    // The bytes c2 9b are the UTF-8 form of a control character that some terminals take as the
    // start of a command, and ff cannot occur in UTF-8 at all. The literal is split before "31m"
    // because a hex escape in C++ takes as many hex digits as follow it, so the 3 and the 1 would
    // be swallowed.
    WriteFile(kRuleFile, "[t\tab]\nenabled=1\ns_port=80\nr_port=80\nprotocol name=tcp\xc2\x9b" "31m\nname=\xffx\n");
    Result list = Pfctl({"rules", "list"});
    ASSERT_EQ(list.rc, 0) << testing::PrintToString(list);
    // Each byte of the control character is escaped on its own, so one character appears as
    // \xc2\x9b. The tab in the section's name becomes \x09, which also keeps the columns in line.
    EXPECT_NE(list.out.find("t\\x09ab  \\xffx  on     tcp\\xc2\\x9b" "31m"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find('\t'), std::string::npos) << list.out;

    WriteFile(kRouterFile, "[127.0.0.1]\nmethod=upnp\nuser=ad\tmin\xc2\x9b" "2J\n");
    Result show = Pfctl({"router", "show"});
    ASSERT_EQ(show.rc, 0) << testing::PrintToString(show);
    EXPECT_NE(show.out.find("  user: ad\\x09min\\xc2\\x9b" "2J\n"), std::string::npos) << show.out;
}

struct DamagedRules {
    const char *name;
    // The whole rule file, written directly because pfctl would not produce it.
    const char *content;
    const char *says;  // after "/etc/portforward/rule.conf:"
};

void PrintTo(const DamagedRules &d, std::ostream *os) { *os << d.name; }

// The line reported is the one where the trouble shows: for a repeated section the second header,
// for a repeated key its second occurrence. [capi] and [CAPI] count as the same section, so
// section names are compared without regard to case.
const DamagedRules kDamagedRules[] = {
    {"BracketInASectionName", "[1]\nenabled=1\n[bad]name]\nenabled=1\n",
     "3: the section name \"bad]name\" holds \"]\", which no section header can give back"},
    {"RuleGivenTwice", "[capi]\nenabled=1\n[CAPI]\nenabled=0\n",
     "3: section [CAPI] is given twice (first on line 1); the library reads the first one's keys for both; 'pfctl "
     "rules check --fix' repairs it"},
    {"KeyBeforeTheFirstSection", "enabled=1\n[1]\nenabled=1\n", "1: key \"enabled\" before the first [section]"},
    {"KeyGivenTwice", "[1]\nenabled=1\ns_port=80\nenabled=0\n", "4: key \"enabled\" is given twice in its section"},
};

class DamagedRuleFile : public PfctlTool, public testing::WithParamInterface<DamagedRules> {};

// Whatever pfctl cannot rewrite as it reads, it names by line and leaves as it is.
TEST_P(DamagedRuleFile, EveryRulesCommandNamesTheLineAndChangesNothing) {
    // The router is set up first, so that adding a rule could otherwise succeed and the damaged
    // file is the one reason left to refuse.
    SetRouter("127.0.0.1");
    WriteFile(kRuleFile, GetParam().content);
    // Adding, switching and renaming each rewrite the file, so each has to check it first. In the
    // row with the capi sections there is no rule 1, yet the damage is what gets reported: the
    // file is judged before the rule is looked up.
    for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
             {"rules", "add", "--sport", "21", "--proto", "tcp"}, {"rules", "disable", "1"}, {"rules", "rename", "1", "x"}}) {
        Result r = Pfctl(command);
        SCOPED_TRACE(testing::PrintToString(command));
        EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
        EXPECT_NE(r.err.find(std::string("pfctl: /etc/portforward/rule.conf:") + GetParam().says), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(kRuleFile), GetParam().content);
        EXPECT_FALSE(FileExists(std::string(kRuleFile) + ".bak"));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedRuleFile, testing::ValuesIn(kDamagedRules),
                         [](const testing::TestParamInfo<DamagedRules> &p) { return std::string(p.param.name); });

// Builds one enabled tcp rule with the same port inside and outside. The caller takes the node
// over, links it into a list, and frees the whole list with TOVUPFConfFree.
HashNode *RuleNode(const char *id, const char *port) {
    HashNode *n = TOVUPFHashNodeNew(nullptr, id);
    for (const auto &[k, v] : std::vector<std::pair<const char *, const char *>>{
             {"enabled", "1"}, {"s_port", port}, {"r_port", port}, {"protocol name", "tcp"}}) {
        EXPECT_EQ(TLIBCSzHashSetValue(&n->pHash, k, v), 0);
    }
    return n;
}

// A program writes a rule twice through the library, which writes what it is given. pfctl then
// edits nothing, says why and where, and rules check --fix repairs the file the way the library
// reads it, keeping the original beside it.
TEST_F(PfctlTool, RulesCheckFindsARuleGivenTwiceAndFixRepairsIt) {
    SetRouter("127.0.0.1");
    HashNode *list = nullptr;
    // The first two nodes are the same and the third differs in its port, which gives the repair
    // one copy it can drop and one that it has to keep as a rule of its own.
    for (HashNode *n : {RuleNode("capi", "80"), RuleNode("capi", "80"), RuleNode("capi", "90")}) {
        ASSERT_EQ(TOVUPFHashNodeAppend(&list, n), 0);
    }
    ASSERT_EQ(TOVUPFRuleBuild(list), 0);
    TOVUPFConfFree(list);
    WriteFile(kRuleFile, "# written by hand\n" + ReadFile(kRuleFile) + "s_port=91\n");
    const std::string written = ReadFile(kRuleFile);

    Result refused = Pfctl({"rules", "add", "--sport", "21", "--proto", "tcp"});
    EXPECT_NE(refused.err.find("rule.conf:1: neither a [section] nor a key=value line; the library passes it over; "
                               "'pfctl rules check --fix' repairs it"),
              std::string::npos) << refused.err;

    // Three sections with one id count as a single rule, since that is how the library reads them.
    // The four problems are the comment line, the two repeated headers and the repeated key.
    Result check = Pfctl({"rules", "check"});
    EXPECT_EQ(check.rc, 1) << testing::PrintToString(check);
    EXPECT_EQ(Lines(check.out),
              (std::vector<std::string>{
                  "/etc/portforward/rule.conf:1: neither a [section] nor a key=value line; the library passes it over "
                  "(--fix repairs it)",
                  "/etc/portforward/rule.conf:7: section [capi] is given twice (first on line 2); the library reads the "
                  "first one's keys for both (--fix repairs it)",
                  "/etc/portforward/rule.conf:12: section [capi] is given twice (first on line 2); the library reads the "
                  "first one's keys for both (--fix repairs it)",
                  "/etc/portforward/rule.conf:17: key \"s_port\" is given twice in its section; the library keeps the "
                  "last value (--fix repairs it)",
                  "1 rule checked, 4 problems"}));
    // Without --fix the check reports and leaves the file alone.
    EXPECT_EQ(ReadFile(kRuleFile), written);

    Result fix = Pfctl({"rules", "check", "--fix"});
    EXPECT_EQ(fix.rc, 0) << testing::PrintToString(fix);
    EXPECT_NE(fix.out.find("line 7: rule capi again, the same: dropped\n"), std::string::npos) << fix.out;
    EXPECT_NE(fix.out.find("line 12: rule capi again, with other keys: now rule 1\n"), std::string::npos) << fix.out;
    EXPECT_NE(fix.out.find("2 rules checked, 0 problems"), std::string::npos) << fix.out;
    EXPECT_EQ(ReadFile(std::string(kRuleFile) + ".bak"), written);
    // The repaired rule 1 has s_port=91 and r_port=90: of the two s_port lines the last one
    // counts, as the library reads it. The comment line is gone, because a rewrite keeps sections
    // and keys and nothing else.
    EXPECT_EQ(ReadFile(kRuleFile), "[capi]\nenabled=1\ns_port=80\nr_port=80\nprotocol name=tcp\n"
                                   "[1]\nenabled=1\ns_port=91\nr_port=90\nprotocol name=tcp\n");
    EXPECT_EQ(Pfctl({"rules", "add", "--sport", "21", "--proto", "tcp"}).out, "added rule 2\n");
}

// The fix rewrites the whole file, so it rewrites nothing while a line is left it cannot mend.
TEST_F(PfctlTool, RulesCheckFixChangesNothingWhileALineIsLeftThatItCannotRepair) {
    const std::string written = "# a note\n[1]\nenabled=1\n[bad]name]\nenabled=1\n";
    WriteFile(kRuleFile, written);
    Result fix = Pfctl({"rules", "check", "--fix"});
    EXPECT_EQ(fix.rc, 1) << testing::PrintToString(fix);
    EXPECT_NE(fix.out.find("rule.conf:4: the section name \"bad]name\" holds \"]\""), std::string::npos) << fix.out;
    EXPECT_NE(fix.out.find("nothing was fixed"), std::string::npos) << fix.out;
    EXPECT_EQ(ReadFile(kRuleFile), written);
    EXPECT_FALSE(FileExists(std::string(kRuleFile) + ".bak"));
}

// rules check holds every rule to the one reading both ways share, and the rules of one router
// to each other: what the apply would refuse, by the line of the rule; nothing here is fixed.
TEST_F(PfctlTool, RulesCheckFindsWhatTheApplyWouldRefuse) {
    const std::string written =
        "[1]\nenabled=1\ns_port=80\nr_port=80\nprotocol name=tcp\nname=web\nr_ip=127.0.0.1\n"
        "[2]\nenabled=1\ns_port=8080\nr_port=80\nprotocol name=all\nname=WEB\nr_ip=127.0.0.1\n"
        "[3]\nenabled=1\ns_port= 90\nr_port=90\nprotocol name=tcp\n"
        "[[lead]\nenabled=1\ns_port=91\nr_port=91\nprotocol name=tcp\n"
        // Off, another router's, or for IPv6 alone: no clash.
        "[4]\nenabled=0\ns_port=80\nr_port=80\nprotocol name=tcp\nr_ip=127.0.0.1\n"
        "[6]\nenabled=1\ns_port=80\nr_port=80\nprotocol name=tcp\ns_ip6=auto\nipv4=0\nr_ip=127.0.0.1\n"
        "[5]\nenabled=1\ns_port=80\nr_port=80\nprotocol name=tcp\nr_ip=10.0.0.1\n";
    WriteFile(kRuleFile, written);
    // Both forms must print the same and change nothing. These are well-formed lines with values
    // the apply would refuse, and choosing other values is left to the user.
    for (bool fix : {false, true}) {
        Result check = Pfctl(fix ? std::vector<std::string>{"rules", "check", "--fix"} : std::vector<std::string>{"rules", "check"});
        EXPECT_EQ(check.rc, 1) << testing::PrintToString(check);
        EXPECT_EQ(Lines(check.out),
                  (std::vector<std::string>{
                      "/etc/portforward/rule.conf:8: rule 2: its name \"WEB\" is rule 1's too; 'pfctl rules rename' gives it "
                      "another",
                      "/etc/portforward/rule.conf:8: rule 2: outside port 80/tcp is asked for by rule 1 too; the apply "
                      "refuses this one",
                      "/etc/portforward/rule.conf:15: rule 3: s_port: \" 90\" is not a port (1 to 65535) or a range of ports",
                      "/etc/portforward/rule.conf:20: rule [lead: the rule's id begins with \"[\", which marks a section "
                      "header",
                      "7 rules checked, 4 problems"}));
        EXPECT_EQ(ReadFile(kRuleFile), written);
        EXPECT_FALSE(FileExists(std::string(kRuleFile) + ".bak"));
    }
}

// One way in which an apply over web pages can lack something. The same reason is expected twice,
// in the complaint on standard error and in the outcome of the rule on standard output.
struct MissingPart {
    const char *name;
    const char *settings;  // the router's section after its address
    bool database;         // the sample database installed
    const char *reason;
    // Empty by default, in which case the test looks for the rule's line alone. The text must
    // stand directly before that line, because the two are joined and searched for as one.
    const char *before = "";  // a line the run says before it
};

void PrintTo(const MissingPart &m, std::ostream *os) { *os << m.name; }

const MissingPart kMissingParts[] = {
    {"NoDatabase", "brand=samplenet\nmodel=basic100\nversion=1.0\n", false,
     "no router database is installed (/var/lib/portforward/routerdb)"},
    {"NoSuchModel", "brand=samplenet\nmodel=nosuch\nversion=1.0\n", true,
     "the installed router database has no model samplenet nosuch(1.0)"},
    {"NoLocalRouterDescription", "method=web\n", true,
     "the local router description /var/lib/portforward/router.des is missing"},
    // No model named: the protocols are tried first, then the local router description.
    {"NoLocalRouterDescriptionAfterTheProtocols", "", true,
     "the local router description /var/lib/portforward/router.des is missing",
     "no port-mapping protocol answered at 127.0.0.1; using its web pages\n"},
};

class MissingForTheWeb : public PfctlTool, public testing::WithParamInterface<MissingPart> {};

// An apply that cannot drive the router's pages says which part is missing, as the reason of
// the run and of each rule.
TEST_P(MissingForTheWeb, ApplyNamesWhatIsMissing) {
    const MissingPart &m = GetParam();
    // The fixture has already installed the sample database, so the row that needs a machine
    // without one removes it again.
    if (!m.database) { fs::remove_all("/var/lib/portforward/routerdb"); }
    // A router without a method or a model is first tried with the port-mapping protocols. Waiting
    // 200 ms for each answer keeps that row short, as nothing here will reply.
    for (const char *key : {"portmap_upnp_timeout_ms", "portmap_discover_ms", "portmap_natpmp_timeout_ms", "portmap_pcp_timeout_ms"}) {
        tovutest::SetDefaultsValue(key, "200");
    }
    // Written directly because pfctl refuses to save a model that the installed database lacks
    // unless it is told to with --force.
    WriteFile(kRouterFile, std::string("[127.0.0.1]\nconn_type=http\nconn_port=8080\n") + m.settings);
    WriteFile(kRuleFile, "[web]\nenabled=1\ns_port=80\nr_port=80\nprotocol name=tcp\nr_ip=127.0.0.1\n");
    Result r = Pfctl({"apply"});
    EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
    EXPECT_EQ(r.err, std::string("pfctl: router 127.0.0.1 cannot be driven by its web pages: ") + m.reason + "\n");
    EXPECT_NE(r.out.find(std::string(m.before) + "rule web: not sent: " + m.reason + "\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Parts, MissingForTheWeb, testing::ValuesIn(kMissingParts),
                         [](const testing::TestParamInfo<MissingPart> &p) { return std::string(p.param.name); });

// A fresh machine: the ways to a database that work there, not an update from a server that
// no setting names.
TEST(PfctlFreshMachine, ModelsAndDbVersionSayHowToGetADatabase) {
    // Runs without the PfctlTool fixture, so no sample database is installed and both commands
    // meet an empty machine.
    for (const std::vector<std::string> &command : {std::vector<std::string>{"models"}, std::vector<std::string>{"db", "version"}}) {
        Result r = Pfctl(command);
        EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
        EXPECT_NE(r.err.find("install one with 'pfctl db install DIR'; 'pfctl db update' needs routerdbpath in "
                             "/etc.defaults/tovuinfo.conf to name the download server"),
                  std::string::npos) << r.err;
    }
}

// An IGD's own address set, then taken away again: the search is back.
TEST_F(PfctlTool, AnEmptyUpnpUrlGoesBackToTheSearch) {
    ASSERT_EQ(Pfctl({"router", "set", "127.0.0.1", "--method", "upnp", "--upnp-url", "http://127.0.0.1:5000/rootDesc.xml"}).rc, 0);
    EXPECT_NE(ReadFile(kRouterFile).find("upnp_url=http://127.0.0.1:5000/rootDesc.xml\n"), std::string::npos);
    // An empty value removes the key instead of storing an empty address. The method chosen before
    // is kept, as the last check shows, so the router still uses UPnP but searches for its device
    // again.
    Result back = Pfctl({"router", "set", "127.0.0.1", "--upnp-url", ""});
    EXPECT_EQ(back.rc, 0) << testing::PrintToString(back);
    EXPECT_EQ(ReadFile(kRouterFile).find("upnp_url"), std::string::npos) << ReadFile(kRouterFile);
    EXPECT_NE(ReadFile(kRouterFile).find("method=upnp\n"), std::string::npos);
}

// A change that has to wait for the lock says so at once, with how long it waits at most; one
// the lock is not given to in that time says why, and changes nothing.
TEST_F(PfctlTool, ASettingsChangeSaysItWaitsForTheLock) {
    // One second is enough for the first command to give up, and the messages must show this
    // configured limit.
    tovutest::SetDefaultsValue("pf_lock_wait", "1");
    // Setting up a router is a settings change itself, so it has to come before the test takes the
    // lock.
    SetRouter("127.0.0.1");
    const std::string waiting =
        "pfctl: waiting for another apply, database update or settings change to finish (at most 1 s)\n";
    ASSERT_EQ(TOVUPFLockAcquire(0), 0);
    Result refused = Pfctl({"rules", "add", "--sport", "21", "--proto", "tcp"});
    // Released right after the command ends and before the checks, so the lock is not held any
    // longer than the refusal needs.
    TOVUPFLockRelease();
    EXPECT_EQ(refused.rc, 1) << testing::PrintToString(refused);
    // Standard error is compared as a whole: the notice about waiting, then the reason for giving
    // up. Nothing else may appear, and no rule file may exist.
    EXPECT_EQ(refused.err, waiting + "pfctl: another apply, database update or settings change is running; gave up "
                                     "after 1 s; nothing was changed\n");
    EXPECT_FALSE(FileExists(kRuleFile));

    // Free: not a word of waiting.
    Result free = Pfctl({"rules", "add", "--sport", "21", "--proto", "tcp"});
    EXPECT_EQ(free.rc, 0) << testing::PrintToString(free);
    EXPECT_EQ(free.err, "");

    // An apply says it as its first step, and goes on once the lock is free.
    tovutest::SetDefaultsValue("pf_lock_wait", "20");
    ASSERT_EQ(TOVUPFLockAcquire(0), 0);
    // The thread gives the lock back after 700 ms. That leaves pfctl time to start and find it
    // taken, and is far within the 20 seconds it may now wait.
    std::thread holder([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        TOVUPFLockRelease();
    });
    Result apply = Pfctl({"apply"});
    // Joined before the results are looked at. A std::thread that is destroyed while still
    // joinable ends the whole program.
    holder.join();
    // For an apply, waiting is part of its progress, so the line goes to standard output without
    // the "pfctl: " in front. The rule commands above print the same words as a message on
    // standard error.
    EXPECT_EQ(apply.out.rfind("waiting for another apply, database update or settings change to finish (at most 20 s)\n", 0),
              0u)
        << testing::PrintToString(apply);
    EXPECT_NE(apply.out.find("logging in to 127.0.0.1"), std::string::npos) << apply.out;
}

// A model the installed database lacks is saved only when asked for, for a database to come.
TEST_F(PfctlTool, UnknownModelIsSavedOnlyWithForce) {
    // Kept in a variable so that the second run differs from the first by --force and nothing
    // else.
    std::vector<std::string> set = {"router", "set", "127.0.0.3", "--brand", "acme", "--model", "x1", "--version", "2.0"};
    Result refused = Pfctl(set);
    EXPECT_EQ(refused.rc, 1);
    EXPECT_NE(refused.err.find("--force saves it all the same"), std::string::npos) << refused.err;
    EXPECT_FALSE(FileExists(kRouterFile));
    set.push_back("--force");
    Result forced = Pfctl(set);
    ASSERT_EQ(forced.rc, 0) << testing::PrintToString(forced);
    // The command succeeds, so the missing model becomes a warning on standard error and not an
    // error status.
    EXPECT_NE(forced.err.find("warning: the installed router database has no acme x1(2.0); saved all the same"),
              std::string::npos)
        << forced.err;
    EXPECT_NE(ReadFile(kRouterFile).find("model=x1"), std::string::npos);
}

TEST_F(PfctlTool, RouterRemoveDropsOnlyThatRouterAndNamesItsRules) {
    SetRouter("127.0.0.1");
    SetRouter("127.0.0.2");
    ASSERT_EQ(Pfctl({"rules", "add", "--sport", "21", "--proto", "tcp", "--router", "127.0.0.2"}).rc, 0);
    Result r = Pfctl({"router", "remove", "127.0.0.2"});
    ASSERT_EQ(r.rc, 0) << testing::PrintToString(r);
    // The rules of a removed router are kept, and the answer counts them and gives the command
    // that lists them.
    EXPECT_EQ(r.out, "router 127.0.0.2 removed\n1 rule still names 127.0.0.2; see 'pfctl rules list --router 127.0.0.2'\n");
    EXPECT_EQ(ReadFile(kRouterFile).find("127.0.0.2"), std::string::npos);
    EXPECT_NE(ReadFile(kRouterFile).find("[127.0.0.1]"), std::string::npos);
}

// Installing by hand gives what the build's enciphering gives, from plain or enciphered folders.
TEST(PfctlDbInstall, PutsPlainAndEncipheredModelFoldersIntoTheDatabase) {
    // Starts without a database, so the first installation has to create everything, including the
    // link checked below.
    fs::remove_all("/var/lib/portforward");
    const std::string built = TOVU_BUILD_DIR "/routerdb/samplenet/basic100/1.0/";
    const std::string dest = "/var/lib/portforward/routerdb/samplenet/basic100/1.0/";
    struct Case {
        const char *what;
        std::string dir;
    };
    // The argument may be a model folder, a version folder or a whole tree, in plain or enciphered
    // form. The second case names a version folder alone, so the brand and the model have to come
    // from the folders above it.
    for (const Case &c : {Case{"a plain model folder", std::string(kSampleDb) + "/samplenet/basic100"},
                          Case{"an enciphered version folder", built}, Case{"a whole plain tree", kSampleDb}}) {
        SCOPED_TRACE(c.what);
        Result r = Pfctl({"db", "install", c.dir});
        ASSERT_EQ(r.rc, 0) << testing::PrintToString(r);
        EXPECT_NE(r.out.find("installed samplenet basic100(1.0)\n"), std::string::npos) << r.out;
        // Whatever form went in, the installed files equal those of the build. Enciphered input is
        // therefore copied as it is and plain input is enciphered in the same way as in the build.
        for (const char *name : {"router.des", "router.tov"}) { EXPECT_EQ(ReadFile(dest + name), ReadFile(built + name)) << name; }
        // A database put in by hand carries no published version and reports 0.
        EXPECT_EQ(Pfctl({"db", "version"}).out, "0\n");
        EXPECT_TRUE(fs::is_symlink("/var/lib/portforward/routerdb")) << "installed through a release swap";
    }
    // The third case brought the remaining models of the sample tree, of which form200 is one.
    EXPECT_NE(Pfctl({"models"}).out.find("samplenet: form200\n"), std::string::npos);

    // Refused before anything is placed.
    WriteFile("/var/tmp/in/acme/x1/2.0/router.des", "[global]\nx=1\n");
    WriteFile("/var/tmp/in/acme/x1/2.0/router.tov", "[login]\n");
    // Following the link would place the content of a file from outside the source folder into the
    // database. Anything in a model folder that is not a regular file is turned down.
    fs::create_symlink("/etc/shadow", "/var/tmp/in/acme/x1/2.0/helper.sh");
    Result link = Pfctl({"db", "install", "/var/tmp/in"});
    EXPECT_EQ(link.rc, 1);
    EXPECT_NE(link.err.find("helper.sh is not a regular file"), std::string::npos) << link.err;
    EXPECT_FALSE(FileExists("/var/lib/portforward/routerdb/acme"));
    fs::remove("/var/tmp/in/acme/x1/2.0/helper.sh");
    // The helper goes in with mode 0750 and must come out as 0755: the file stays executable, and
    // its permissions are brought to one common form.
    WriteFile("/var/tmp/in/acme/x1/2.0/probe", "#!/bin/sh\necho 1\n", 0750);
    Result helper = Pfctl({"db", "install", "/var/tmp/in/acme"});
    ASSERT_EQ(helper.rc, 0) << testing::PrintToString(helper);
    struct stat st {};
    ASSERT_EQ(stat("/var/lib/portforward/routerdb/acme/x1/2.0/probe", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "a helper run as a program stays runnable";
    // The source folder has no generic file. Installing writes one that names 2.0, the one version
    // there is, as the model's default.
    EXPECT_EQ(ReadFile("/var/lib/portforward/routerdb/acme/x1/generic"), "version=2.0\n");
    // Three control bytes are neither readable text nor the result of enciphering under this
    // machine's key, so it cannot be told which form the file is in.
    WriteFile("/var/tmp/in/acme/x1/2.0/router.des", std::string("\x01\x02\x03", 3));
    Result foreign = Pfctl({"db", "install", "/var/tmp/in"});
    EXPECT_NE(foreign.err.find("neither plain text nor enciphered under this machine's pf_cipher_key"), std::string::npos)
        << foreign.err;

    // Put into the database's form, but not a model the library can load: the live database stays.
    WriteFile("/var/tmp/in/acme/x1/2.0/router.des", "[global]\nx=1\n");
    // An empty script passes the step that enciphers the files, and fails when the finished model
    // is loaded. That check has to come before the switch to the new tree, or a model that does
    // not load would replace a working one.
    WriteFile("/var/tmp/in/acme/x1/2.0/router.tov", "");
    const std::string live = ReadFile("/var/lib/portforward/routerdb/acme/x1/2.0/router.tov");
    Result unloadable = Pfctl({"--verbose", "db", "install", "/var/tmp/in"});
    EXPECT_EQ(unloadable.rc, 1);
    EXPECT_NE(unloadable.err.find("the model acme/x1/2.0 does not load"), std::string::npos) << unloadable.err;
    // Even with --verbose the standard output stays empty, so the additional lines go to standard
    // error.
    EXPECT_EQ(unloadable.out, "");
    EXPECT_EQ(ReadFile("/var/lib/portforward/routerdb/acme/x1/2.0/router.tov"), live);
    fs::remove_all("/var/tmp/in");
}

// Every regular file below dir, by its path relative to dir.
std::vector<std::string> FilesBelow(const std::string &dir) {
    std::vector<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        // Directories are left out and paths are made relative, so two trees can be compared by
        // content wherever they lie. The sorting further down removes the unspecified order of the
        // walk.
        if (e.is_regular_file()) { files.push_back(fs::relative(e.path(), dir).string()); }
    }
    std::sort(files.begin(), files.end());
    return files;
}

// An author's release tree: the database's form of plain sources, the same again from that form.
TEST(PfctlDbBuild, WritesTheDatabasesFormOfPlainOrEncipheredModels) {
    const std::string out = "/var/tmp/release/routerdb";
    Result r = Pfctl({"db", "build", kSampleDb, out});
    ASSERT_EQ(r.rc, 0) << testing::PrintToString(r);
    EXPECT_NE(r.out.find("built samplenet form200(1.0)\n"), std::string::npos) << r.out;
    ASSERT_EQ(FilesBelow(out), FilesBelow(kSampleDb));
    // Just router.des and router.tov change their form. The other files, such as the generic files
    // and helper scripts, must come through byte for byte.
    for (const std::string &file : FilesBelow(kSampleDb)) {
        SCOPED_TRACE(file);
        const std::string source = ReadFile(std::string(kSampleDb) + "/" + file);
        const std::string built = out + "/" + file;
        std::string expected = source;
        // The slash in front ties the match to the whole file name, so a name that merely ends in
        // router.des would not count.
        if (file.ends_with("/router.des") || file.ends_with("/router.tov")) {
            // The expected bytes come from the test support's own enciphering and not from pfctl.
            // The comparison with the source then makes sure that enciphering changed something;
            // otherwise an unchanged copy would pass as well.
            tovutest::WriteEnciphered("/var/tmp/expected", source);
            expected = ReadFile("/var/tmp/expected");
            EXPECT_NE(expected, source);
        }
        EXPECT_EQ(ReadFile(built), expected);
    }
    // The cipher undoes itself when applied twice, so building from a built tree would give plain
    // files back if the input's form were not recognised. Equal trees show that it is.
    Result again = Pfctl({"db", "build", out, "/var/tmp/again"});
    ASSERT_EQ(again.rc, 0) << testing::PrintToString(again);
    for (const std::string &file : FilesBelow(out)) { EXPECT_EQ(ReadFile("/var/tmp/again/" + file), ReadFile(out + "/" + file)) << file; }

    // Refused before anything is written, sources untouched.
    const std::string src = "/var/tmp/src";
    const std::string plain = src + "/samplenet/basic100/1.0/router.des";
    struct Case {
        const char *what;
        std::vector<std::string> args;  // after "db build"
        const char *says;
        // Empty in the row where the output folder is the source folder above it and so exists
        // anyway.
        const char *untouched;  // a folder the refusal must not make
    };
    const Case cases[] = {
        {"output inside the sources", {src, src + "/out"}, "overlap", "/var/tmp/src/out"},
        {"sources inside the output", {src + "/samplenet/basic100", src}, "overlap", ""},
        {"a link in the last model", {src, "/var/tmp/linked"}, "router.tov is not a regular file", "/var/tmp/linked"},
    };
    // Each case starts from a new copy of the sample sources, so nothing a previous case left
    // behind can decide the result.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(src);
        fs::copy(kSampleDb, src, fs::copy_options::recursive);
        // For this row one script is replaced by a link to the same content. Reading it would
        // work, so the refusal comes from its being a link. The other models are sound, and still
        // the output folder must not appear: the sources are all checked before the first file is
        // written.
        if (std::string(c.what).starts_with("a link")) {
            fs::remove(src + "/samplenet/form200/1.0/router.tov");
            fs::create_symlink(std::string(kSampleDb) + "/samplenet/form200/1.0/router.tov", src + "/samplenet/form200/1.0/router.tov");
        }
        Result refused = Pfctl(Joined({"db", "build"}, c.args));
        EXPECT_EQ(refused.rc, 1) << testing::PrintToString(refused);
        EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
        EXPECT_EQ(refused.out, "");
        // Shows that the refused run did not touch the source, which matters most where output and
        // sources overlap.
        EXPECT_EQ(ReadFile(plain), ReadFile(std::string(kSampleDb) + "/samplenet/basic100/1.0/router.des"));
        if (*c.untouched != '\0') { EXPECT_FALSE(fs::exists(c.untouched)); }
    }
}

TEST_F(PfctlTool, RouterPasswordIsStoredOnlyInItsEncryptedForm) {
    SetRouter("127.0.0.1");
    std::string stored = StoredPassOf("127.0.0.1");
    char plain[1024] = {};
    ASSERT_NE(TLIBCCryptSzDecrypt(stored.c_str(), plain, sizeof plain), 0) << stored;
    EXPECT_STREQ(plain, kPassword);
    // Looks through whole files, so the password is found even if it had been written under an
    // unexpected key.
    EXPECT_EQ(EverythingIn("/etc/portforward").find(kPassword), std::string::npos);

    // Rewriting the file for other changes keeps every stored password as it was.
    ASSERT_EQ(Pfctl({"router", "set", "127.0.0.1", "--conn-port", "8081"}).rc, 0);
    ASSERT_EQ(Pfctl({"router", "set", "127.0.0.2", "--local", "--user", "root", "--password-stdin"}, "other-Secret\n").rc, 0);
    // Equal stored text, and not merely an equal password, shows that the rewrite carried the
    // value over as it was instead of enciphering it again.
    EXPECT_EQ(StoredPassOf("127.0.0.1"), stored);
    std::string everything = EverythingIn("/etc/portforward");
    EXPECT_EQ(everything.find(kPassword), std::string::npos);
    EXPECT_EQ(everything.find("other-Secret"), std::string::npos);

    Result show = Pfctl({"router", "show"});
    ASSERT_EQ(show.rc, 0) << testing::PrintToString(show);
    // The listing says that a password is set and shows neither the plain text nor the stored
    // form.
    EXPECT_NE(show.out.find("  conn_port: 8081\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("  pass: (set)\n"), std::string::npos) << show.out;
    EXPECT_NE(show.out.find("127.0.0.2\n"), std::string::npos) << show.out;
    EXPECT_EQ(show.out.find(kPassword), std::string::npos);
    EXPECT_EQ(show.out.find(stored), std::string::npos);
}

TEST_F(PfctlTool, EncipherGivesWhatTheDatabaseHoldsAndDecipherGivesTheOriginal) {
    const std::string plain = std::string(kSampleDb) + "/samplenet/form200/1.0/router.tov";
    ASSERT_EQ(Pfctl({"db", "encipher", plain, "-o", "/var/tmp/router.tov"}).rc, 0);
    // The file that the build enciphered is the reference. The second comparison makes sure that
    // the plain and the enciphered files differ at all.
    EXPECT_EQ(ReadFile("/var/tmp/router.tov"), ReadFile(TOVU_BUILD_DIR "/routerdb/samplenet/form200/1.0/router.tov"));
    EXPECT_NE(ReadFile("/var/tmp/router.tov"), ReadFile(plain));

    // Without -o the result goes to standard output, so the text printed can be compared directly
    // with the source.
    Result back = Pfctl({"db", "decipher", "/var/tmp/router.tov"});
    ASSERT_EQ(back.rc, 0) << back.err;
    EXPECT_EQ(back.out, ReadFile(plain));

    // The cipher is its own inverse: applying it twice the same way is refused, not done.
    Result twice = Pfctl({"db", "encipher", "/var/tmp/router.tov", "-o", "/var/tmp/twice"});
    EXPECT_EQ(twice.rc, 1);
    EXPECT_NE(twice.err.find("enciphered already"), std::string::npos) << twice.err;
    // The refusal comes before the output file is created.
    EXPECT_FALSE(FileExists("/var/tmp/twice"));
}

// The check accepts plain and enciphered models alike, so the sources and the installed database
// give the same count of four. A single router description outside a database tree counts as one
// model.
TEST_F(PfctlTool, DbCheckFindsNoProblemInTheSampleDatabases) {
    // The plain sources, the local router, and the installed (enciphered) database.
    for (auto [dir, out] : {std::pair{kSampleDb, "4 models checked, no problems\n"},
                            std::pair{TOVU_SOURCE_DIR "/data/localrouter", "1 model checked, no problems\n"},
                            std::pair{"/var/lib/portforward/routerdb", "4 models checked, no problems\n"}}) {
        Result r = Pfctl({"db", "check", dir});
        EXPECT_EQ(r.rc, 0) << dir << "\n" << testing::PrintToString(r);
        EXPECT_EQ(r.out, out) << dir;
    }
}

TEST_F(PfctlTool, DbCheckReportsEachProblemOfABrokenCopyWithItsLine) {
    const std::string copy = "/var/tmp/routerdb";
    fs::remove_all(copy);
    fs::copy(kSampleDb, copy, fs::copy_options::recursive);
    // The three prefixes end in "router.", so adding des or tov gives the two files of a model.
    const std::string basic = copy + "/samplenet/basic100/1.0/router.";
    const std::string form = copy + "/samplenet/form200/1.0/router.";
    const std::string batch = copy + "/samplenet/batch300/1.0/router.";
    // The port page takes rules, but the script loses the section that adds them.
    std::string basicTov = ReadFile(basic + "tov");
    // Cuts from the header of the section that adds ports up to the next header, so that header
    // and what follows it stay. The description still says that the page takes rules, which is the
    // contradiction to be found.
    std::size_t from = basicTov.find("[PF add port]");
    std::size_t to = basicTov.find("[PF add range]");
    WriteFile(basic + "tov", basicTov.erase(from, to - from));
    // A module line that the login's page does not bind.
    WriteFile(form + "tov", ReplaceOnce(ReadFile(form + "tov"), "${tovu_custom_login_digest 0}\n",
                                        "${tovu_custom_login_digest 0}\n${tovu_custom_login_extra 0}\n"));
    // A counter without its end.
    WriteFile(batch + "tov", ReplaceOnce(ReadFile(batch + "tov"), "int${num1-max}", "int${num1-}"));

    Result r = Pfctl({"db", "check", copy});

    EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
    // Line numbers are taken from the files after they were broken, since the edits move the
    // lines. The order is that of the model names, basic100, batch300, form200, and not the order
    // in which the copies were damaged.
    std::vector<std::string> expected = {
        basic + "des:" + std::to_string(LineOf(ReadFile(basic + "des"), "support port=")) +
            ": [PF port page] takes rules (\"support port\"), but router.tov has no [PF add port] section",
        batch + "tov:" + std::to_string(LineOf(ReadFile(batch + "tov"), "int${num1-}")) +
            ": counter in \"int${num1-}=${sport_start:0}\": empty end",
        form + "tov:" + std::to_string(LineOf(ReadFile(form + "tov"), "${tovu_custom_login_extra 0}")) +
            ": module line ${tovu_custom_login_extra 0} has no binding in [global] of router.des",
    };
    expected.push_back("4 models checked, 3 problems");
    // Compares the whole output, so one fault must not draw further messages after it.
    EXPECT_EQ(Lines(r.out), expected) << r.out;
}

// The "generic" file of a model, read as the catalogue reads it.
TEST(DbCheckGeneric, ReportsEachFaultAtItsLine) {
    struct Case {
        const char *name;
        const char *generic;  // null: no generic file
        // A value of 0 means that no line can be named because the file itself is missing. The
        // message then gives the path alone.
        int line;
        const char *problem;
    };
    const Case cases[] = {
        {"VersionMisspelled", "# default\nverison=1.0\n", 2, "unknown key \"verison\"; did you mean \"version\"?"},
        {"NoSuchVersion", "version=2.0\n", 1, "default version \"2.0\" has no router.des and router.tov beside it"},
        {"VersionLeavesTheFolder", "version=../x\n", 1, "version \"../x\" is not the name of a folder beside it"},
        {"NotKeyValue", "version=1.0\n1.0\n", 2, "neither key=value nor a \"#\" comment"},
        {"Missing", nullptr, 0, "missing: the catalogue lists the model only by version"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("/var/tmp/db");
        fs::create_directories("/var/tmp/db/acme/r1");
        // The model folder holds the version 1.0 and no other. That makes 1.0 a valid default in
        // some rows and 2.0 a version that is not there.
        fs::copy(std::string(kSampleDb) + "/samplenet/basic100/1.0", "/var/tmp/db/acme/r1/1.0");
        const std::string generic = "/var/tmp/db/acme/r1/generic";
        if (c.generic != nullptr) { WriteFile(generic, c.generic); }
        Result r = Pfctl({"db", "check", "/var/tmp/db"});
        EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
        std::string where = c.line > 0 ? generic + ":" + std::to_string(c.line) + ": " : generic + ": ";
        // One line for the problem and one for the count. A misspelled version key must not also
        // be reported as a missing version.
        ASSERT_EQ(Lines(r.out).size(), 2u) << r.out;
        EXPECT_EQ(Lines(r.out)[0].rfind(where + c.problem, 0), 0u) << r.out;
        EXPECT_EQ(Lines(r.out)[1], "1 model checked, 1 problem");
    }
}

// A small router that checks clean; each case breaks one thing.
constexpr const char *kDes =
    "[router]\ndefault user=admin\ndefault pass=admin\n\n"
    "[global]\n${tovu_custom_page 0}=tovu_webpage_get(${http}://${router_ip}:${router_port}/login.html)\n\n"
    "[PF port page]\nsupport port=multi\nrule id start=1\ndelete type=one\nmax rule=4\ntcp=TCP\nudp=UDP\ntcp_udp=BOTH\n"
    "table entry=<tr><td>${entry_id}</td><td>${entry_name}</td><td>${proto}</td><td>${rport}</td></tr>\n";
// Matches the description above section by section: the module line in [login] is bound in
// [global] under the same tag 0, the table entry needs [read table], and the entry's id and name
// make [PF delete port entry] usable. A change to one of the two texts usually needs one in the
// other, or the base stops being clean.
constexpr const char *kTov =
    "[login]\n${tovu_custom_page 0}\n${http}://${router_ip}:${router_port}/login.cgi?user=${user}&pass=${pass}\n\n"
    "[PF add port]\n${http}://${router_ip}:${router_port}/set.cgi?id=${rule_id}&ports=${sport}&to=${rport}&host=${src_ip}&proto=${proto}\n\n"
    "[PF delete port]\n${http}://${router_ip}:${router_port}/del.cgi?id=${rule_id}\n\n"
    "[read table]\n${http}://${router_ip}:${router_port}/table.htm\n\n"
    "[PF delete port entry]\n${http}://${router_ip}:${router_port}/del.cgi?id=${entry_id}\n\n"
    "[logout]\n${http}://${router_ip}:${router_port}/logout.cgi\n";

// One edit to the clean pair: from is replaced by to in one of the two files. The file that is
// edited and the file in which the problem is reported are separate fields, since a section
// missing from router.tov is often reported at the line in router.des that needs it.
struct CheckCase {
    const char *name;
    bool inDes;          // the change is made in router.des (else router.tov)
    const char *from;
    const char *to;
    bool reportedInDes;  // the problem is reported against router.des
    // Looked up in the text after the edit, so it has to exist there. Empty means that the problem
    // concerns the file as a whole and is reported without a line number.
    const char *marker;  // text on the reported line
    const char *problem;
    // Above 1 where one edit leads to several messages. Renaming [logout] to [log out], for
    // example, gives two, and a misspelled [global] gives three.
    std::size_t count = 1;  // problems reported in all
};

void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

// The from text has to occur in the clean file, and its first occurrence is the one replaced. In
// the row ModuleLineBoundInAnotherPage the marker covers two lines, because the module line also
// stands in [login]: the section header in front of it makes sure that the second place is meant.
// Rows that name a suggestion also check that the nearest known word is offered.
const CheckCase kCheckCases[] = {
    {"UnknownVariable", false, "host=${src_ip}", "host=${src_ipp}", false, "${src_ipp}",
     "unknown variable ${src_ipp}: it is left out of the line"},
    {"CounterWithoutDash", false, "ports=${sport}", "p${num1}=${sport}", false, "${num1}", "no \"-\" between start and end"},
    {"CounterEndBelowStart", false, "ports=${sport}", "p${num5-2}=${sport}", false, "${num5", "end is below start"},
    {"CounterTagLandsInIt", false, "ports=${sport}", "ports=${num1-3}", false, "${num1-3}",
     "job tag goes into the counter itself"},
    {"MaxOutsidePfJobs", false, "pass=${pass}", "pass=${pass}&n${num1-max}=1", false, "${num1-max}",
     "\"max\" is known only in the four PF jobs, not in [login]"},
    {"CounterBeforeTheQuery", false, "/del.cgi?", "/del${num1-2}.cgi?", false, "del${num", "never expanded"},
    {"DeleteTypeUnknown", true, "delete type=one", "delete type=each", true, "delete type=",
     "\"delete type\" is \"each\"; the library acts only on one or all"},
    {"KeyInTheWrongSection", true, "[global]\n", "[global]\nsubmit post=yes\n", true, "submit post=",
     "\"submit post\" is read only in [PF port page] and [PF range page], not in [global]"},
    {"DeletesWithoutASection", false, "[PF delete port]\n", "[PF remove port]\n", true, "delete type=",
     "[PF port page] deletes entries (\"delete type\"), but router.tov has no [PF delete port] section", 2},
    {"DeleteOneWithoutMax", true, "max rule=4\n", "", true, "delete type=", "\"delete type\" one needs a \"max rule\""},
    {"ReferenceWithoutTag", false, "pass=${pass}", "pass=${pass}&t=${tovu_custom_page}", false, "&t=",
     "${tovu_custom_page} needs a job tag of 0"},
    {"ReferenceNothingProduces", false, "pass=${pass}", "pass=${tovu_custom_token 0}", false, "&pass=",
     "no module line of router.tov produces ${tovu_custom_token 0}"},
    {"RuleVariableInTheLogin", false, "pass=${pass}", "pass=${pass}&port=${sport}", false, "&port=",
     "${sport} has no value in a [login] job, which carries no rule"},
    {"ModuleLineBoundInAnotherPage", false, "[PF add port]\n", "[PF add port]\n${tovu_custom_page 0}\n", false,
     "[PF add port]\n${tovu_custom_page 0}", "it is bound in [global], but a [PF add port] job looks in [PF port page]"},
    {"BindingNamesNoModule", true, "tovu_webpage_get(", "tovu_webpage_fetch(", true, "tovu_webpage_fetch",
     "names no module"},
    {"FlowLineShort", false, "[logout]\n", "[logout]\ntovu_if_greater_than(1, 2)\n", false, "tovu_if",
     "flow line needs the form tovu_if_greater_than(a, b, lines)"},
    {"NoLogout", false, "[logout]\n", "[bye]\n", false, "", "no [logout] section"},
    {"KeyMisspelled", true, "max rule=4\n", "max rule=4\ntoken delimeter=,\n", true, "token delimeter",
     "unknown key \"token delimeter\"; did you mean \"token delimiter\"?"},
    {"KeyHyphenated", true, "[global]\n", "[global]\nlogged-in text=Logout\n", true, "logged-in",
     "unknown key \"logged-in text\"; did you mean \"logged in text\"?"},
    {"KeyUnknown", true, "max rule=4\n", "max rule=4\nbogus key=1\n", true, "bogus", "unknown key \"bogus key\": nothing reads it"},
    {"NumberWithText", true, "max rule=4\n", "max rule=4x\n", true, "max rule=", "the library reads 4 and ignores \"x\""},
    {"SectionMisspelled", true, "[global]\n", "[globel]\n", true, "[globel]", "[globel] is never read; did you mean [global]?", 3},
    {"JobNameSlip", false, "[logout]\n", "[log out]\n", false, "[log out]",
     "[log out] is no job's section; did you mean [logout]?", 2},
    {"JudgingKeyInTheFirstSection", true, "default pass=admin\n", "default pass=admin\nerror text=Oops\n", true,
     "error text=", "\"error text\" is read only in [global] and the PF pages, not in [router]"},
    {"ModuleMisspelled", true, "tovu_webpage_get(", "tovu_webpage_gte(", true, "tovu_webpage_gte",
     "names no module; did you mean tovu_webpage_get?"},
    {"TableEntryThatCannotBeRead", true, "</td><td>${entry_name}", "${entry_name}", true, "table entry=",
     "cannot be read off the table page: nothing stands between ${entry_id} and ${entry_name}"},
    {"TableEntryWithoutNames", true, "<td>${entry_name}</td>", "", false, "[PF delete port entry]",
     "[PF delete port entry] is never run: the table entry of [PF port page] reads no ${entry_name}"},
    {"TableEntryThatReadsNoId", true, "<td>${entry_id}</td>", "", false, "[PF delete port entry]",
     "[PF delete port entry] is never run: [PF port page] has no table entry that reads ${entry_id}"},
    {"ReadingWithoutReadTable", false, "[read table]\n${http}://${router_ip}:${router_port}/table.htm\n", "", true,
     "table entry=", "reads the table (${entry_id}), but router.tov has no [read table] section"},
    {"RemovalThatNamesNoEntry", false, "del.cgi?id=${entry_id}", "del.cgi?id=1", false, "[PF delete port entry]",
     "[PF delete port entry] names no entry (${entry_id} or ${entry_name})"},
    {"EntryIdOutsideTheRemoval", false, "proto=${proto}", "proto=${proto}&e=${entry_id}", false, "&e=",
     "${entry_id} has no value in a [PF add port] job: only the removal of one entry names one"},
    // Slips the library would run without a word: each now has its line, the reason and the fix.
    {"UnknownModuleTheLibraryWouldRunAnother", true, "tovu_webpage_get(${http}://${router_ip}:${router_port}/login.html)",
     "tovu_md5hex(${pass})", true, "tovu_md5hex",
     "unknown module \"tovu_md5hex\": the library runs tovu_md5, whose name it holds; did you mean tovu_md5_hex?"},
    // A database's names reach the screen escaped: a downloaded one is text from outside.
    {"UnknownModuleWithATerminalEscape", true, "tovu_webpage_get(${http}://${router_ip}:${router_port}/login.html)",
     "tovu_md5hex\xc2\x9b" "2J(${pass})", true, "tovu_md5hex", "unknown module \"tovu_md5hex\\xc2\\x9b2J\": the library runs tovu_md5,"},
    {"HelperScriptMissing", true, "tovu_webpage_get(${http}://${router_ip}:${router_port}/login.html)",
     "tovu_exec_and_get_output(token.sh,${router_ip})", true, "token.sh", "helper script \"token.sh\" is not in /var/tmp/r"},
    {"RawBlankInARequest", false, "/logout.cgi", "/log out.cgi", false, "/log out.cgi", "raw blank in the request line"},
    {"MethodWithoutOptingIn", false, "${http}://${router_ip}:${router_port}/logout.cgi", "GET ${http}://${router_ip}:${router_port}/logout.cgi",
     false, "GET ${http}", "begins with a method, but [global] does not say \"method per request=yes\""},
    {"CommaInAFetchedAddress", true, "/login.html)", "/login.html?a=1,2)", true, "/login.html?a=1,2",
     "the request line of tovu_webpage_get ends at its first \",\": write %2C"},
    {"CounterInTheTableEntry", true, "<td>${rport}</td></tr>", "<td>${rport}</td><td>${comment}</td></tr>", true,
     "table entry=", "${comment} in \"table entry\" takes the next number each time it is filled"},
    {"BlankAfterACommaInACall", true, "tovu_webpage_get(${http}://${router_ip}:${router_port}/login.html)",
     "tovu_md5_hex(${router_ip}, x)", true, "tovu_md5_hex", "blank after the \",\" of parameter 2 of tovu_md5_hex"},
    // Only [PF port page], which takes ranges too: ranges go as port jobs, so [PF add range] and
    // its bindings are never looked at, and saying so is all there is to say.
    {"RangeSectionThatNeverRuns", false, "[logout]\n", "[PF add range]\n${tovu_custom_page 0}\n${http}://x/r.cgi\n\n[logout]\n", false,
     "[PF add range]", "[PF add range] never runs: [PF range page] takes no port or range"},
};

class DbCheck : public testing::TestWithParam<CheckCase> {};

// The cases below count the problems of a damaged pair, and those counts hold only if the
// untouched pair has none.
TEST(DbCheckFixture, IsCleanAsWritten) {
    // Values are read with their blanks trimmed, numbers up to their first non-digit.
    for (const std::string &des : {std::string(kDes), ReplaceOnce(kDes, "max rule=4\n", "max rule=4 \n")}) {
        WriteFile("/var/tmp/r/router.des", des);
        WriteFile("/var/tmp/r/router.tov", kTov);
        Result r = Pfctl({"db", "check", "/var/tmp/r"});
        EXPECT_EQ(r.rc, 0) << testing::PrintToString(r);
        EXPECT_EQ(r.out, "1 model checked, no problems\n");
    }
}

TEST_P(DbCheck, ReportsTheOneProblemAtItsLine) {
    const CheckCase &c = GetParam();
    // Just one of the two files is edited and the other stays as in the clean pair, so what is
    // reported goes back to that edit.
    std::string des = c.inDes ? ReplaceOnce(kDes, c.from, c.to) : kDes;
    std::string tov = c.inDes ? kTov : ReplaceOnce(kTov, c.from, c.to);
    WriteFile("/var/tmp/r/router.des", des);
    WriteFile("/var/tmp/r/router.tov", tov);

    Result r = Pfctl({"db", "check", "/var/tmp/r"});

    EXPECT_EQ(r.rc, 1) << testing::PrintToString(r);
    std::string file = std::string("/var/tmp/r/router.") + (c.reportedInDes ? "des" : "tov");
    // The expected line number is worked out from the edited text, so adding lines to the base
    // texts does not mean changing the table.
    std::string where = *c.marker == '\0' ? file + ": "
                                          : file + ":" + std::to_string(LineOf(c.reportedInDes ? des : tov, c.marker)) + ": ";
    std::vector<std::string> lines = Lines(r.out);
    // The problems and the closing count line must make up the whole output.
    ASSERT_EQ(lines.size(), c.count + 1) << r.out;
    // Looks for one line with both the right place and the right words. Where an edit causes
    // several messages, the others are covered by the count alone.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.rfind(where, 0) == 0 && l.find(c.problem) != std::string::npos; }),
              lines.end())
        << r.out;
    EXPECT_EQ(lines.back(), "1 model checked, " + std::to_string(c.count) + (c.count == 1 ? " problem" : " problems"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DbCheck, testing::ValuesIn(kCheckCases),
                         [](const testing::TestParamInfo<CheckCase> &p) { return std::string(p.param.name); });

// The download server: a plain HTTP server over a directory, named in the defaults file.
class DownloadServer {
public:
    // The directory must hold a file named routerdb_version, because Start fetches that file to
    // find out whether the server is listening.
    explicit DownloadServer(const std::string &dir) : dir_(dir) {}
    // Stops the server even when a failed ASSERT leaves the test early, so the port is free for a
    // later one.
    ~DownloadServer() { Stop(); }
    bool Start() {
        pid_ = tovutest::StartProgram({"/usr/bin/python3", "-m", "http.server", "8090", "--bind", "127.0.0.1",
                                       "--directory", dir_}, "/dev/null");
        // Listening once a fetch of its version file works.
        for (int i = 0; i < 100; ++i) {
            // A process that has been started may not be listening yet. The fetch is tried up to
            // 100 times with 50 ms between tries, so Start waits for at least five seconds in all
            // before it returns false.
            if (tovutest::Run({"/usr/bin/wget", "-q", "-O", "/dev/null", "http://127.0.0.1:8090/routerdb_version"}) == 0) {
                return true;
            }
            usleep(50 * 1000);
        }
        return false;
    }
    // May be called more than once: the process id is set to -1 after the first time, and then no
    // signal is sent. Waiting for the program after the signal makes sure that it is gone before
    // this returns.
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            tovutest::WaitProgram(pid_);
        }
        pid_ = -1;
    }

private:
    std::string dir_;
    pid_t pid_ = -1;
};

TEST_F(PfctlTool, DbUpdateTellsUpToDateFromFailed) {
    // Enters the server's address in the defaults file. The newline at both ends of the search
    // text makes it match the key on a line of its own with an empty value.
    WriteFile("/etc.defaults/tovuinfo.conf",
              ReplaceOnce(ReadFile("/etc.defaults/tovuinfo.conf"), "\nrouterdbpath=\n", "\nrouterdbpath=127.0.0.1:8090\n"));
    // Both sides have version 7, so an update that reaches the server has nothing to fetch. That
    // leaves the difference between an unreachable server and a current database as the thing
    // tested.
    WriteFile("/var/lib/portforward/routerdb_version", "version=7\n");
    WriteFile("/var/tmp/pub/routerdb_version", "version=7\n");

    // The server has not been started yet, so the fetch fails at the connection. wget reports a
    // network failure with status 4, which is the number in the message.
    Result unreachable = Pfctl({"db", "update"});
    EXPECT_EQ(unreachable.rc, 1) << testing::PrintToString(unreachable);
    // The library's reasons without --verbose, in words, without their source positions.
    EXPECT_NE(unreachable.err.find("pfctl: the router database update failed: cannot fetch routerdb_version: wget "
                                   "failed with status 4; cannot contact server\n"),
              std::string::npos) << unreachable.err;
    // --verbose shows the library's lines as they are logged; it is heard before the command as
    // after it.
    for (const std::vector<std::string> &line : {std::vector<std::string>{"--verbose", "db", "update"},
                                                 std::vector<std::string>{"db", "update", "-v"}}) {
        Result verbose = Pfctl(line);
        EXPECT_EQ(verbose.rc, 1);
        EXPECT_NE(verbose.err.find("pfctl["), std::string::npos) << verbose.err;
        // The source position appears with --verbose only as part of the library's own log lines.
        // The plain message follows in both cases.
        EXPECT_NE(verbose.err.find("routerdb/db_update.cpp:"), std::string::npos) << verbose.err;
        EXPECT_NE(verbose.err.find("pfctl: the router database update failed: cannot fetch"), std::string::npos)
            << verbose.err;
    }

    DownloadServer server("/var/tmp/pub");
    ASSERT_TRUE(server.Start());
    Result current = Pfctl({"db", "update"});
    EXPECT_EQ(current.rc, 0) << testing::PrintToString(current);
    EXPECT_EQ(current.out, "the router database is up to date (version 7)\n");
    EXPECT_EQ(Pfctl({"db", "version"}).out, "7\n");
}

// One table entry as the simulated router's state file expects it, made by hand and not by pfctl:
// its name and host are none that the rules below use. The ports are lists of texts, with the same
// port outside and inside.
std::string OldEntry(const std::string &table, const std::string &port) {
    return R"({"table": ")" + table + R"(", "id": 1, "name": "old", "proto": "tcp", "host": "192.168.1.99", "ext": [")" +
           port + R"("], "int": [")" + port + R"("], "enabled": true})";
}

// pfctl's JSON lines read by a real parser: the python body runs for each object `o` and prints
// what the test compares.
Result EachJsonObject(const std::string &lines, const std::string &body) {
    // The body is pasted into a Python loop, so each of its lines needs an indent of at least four
    // blanks. A line of input that is not valid JSON ends the script with an error, which shows as
    // a nonzero status in the result.
    tovutest::ProgramOptions parse;
    parse.input = lines;
    parse.mergeError = false;
    return tovutest::RunProgram({"/usr/bin/python3", "-c", "import json, sys\nfor line in sys.stdin:\n    o = json.loads(line)\n" + body},
                                parse);
}

// What pfctl apply --json prints, read back by a real JSON parser: each line one object, the
// steps as the road typed them, then each rule's outcome and the run's result; text from the
// files escaped as everywhere else.
TEST_F(PfctlTool, ApplyAsJsonIsOneObjectALineWithTheTypedSteps) {
    SetRouter("127.0.0.1");
    // The first rule's name holds a quote, a backslash and a byte that is not valid UTF-8, the
    // characters most likely to break a JSON line. The second rule has the host number 300, so it
    // is invalid and the run is expected to fail as a whole although the first rule is applied.
    WriteFile(kRuleFile, "[1]\nenabled=1\ns_port=8080\nr_port=80\nprotocol name=tcp\ns_ip=192.168.1.20\nname=we\"b\\x\xff\n"
                         "r_ip=127.0.0.1\n"
                         "[bad]\nenabled=1\ns_port=9000\nr_port=9000\nprotocol name=tcp\ns_ip=192.168.1.300\nr_ip=127.0.0.1\n");
    SimRouter router;
    SimRouterOptions options;
    options.personality = "a";
    options.password = kPassword;
    ASSERT_TRUE(router.Start(options));

    Result json = Pfctl({"apply", "--json"});
    EXPECT_EQ(json.rc, 1) << testing::PrintToString(json);
    // Each line through a real parser; what it read, summed up one line per object.
    Result read = EachJsonObject(
        json.out,
        "    if o['type'] == 'step': print('step', o['kind'], o['done'], o['total'], o['rule'], o['id'])\n"
        "    elif o['type'] == 'rule': print('rule', o['id'], o['name'], o['status'], o['change'], o['cause'], o['reason'])\n"
        "    else: print(o['type'], o['result'], o['rules'], o['applied'], o['invalid'], o['cause'], o['error'][:23],\n"
        "                o['from_table'], o['unchanged'], o['added'], o['removed'])\n");
    ASSERT_EQ(read.rc, 0) << testing::PrintToString(read) << json.out;
    std::vector<std::string> objects = Lines(read.out);
    ASSERT_GE(objects.size(), 5u) << read.out;
    // The fields are the step's kind, done, total, rule and id. A login belongs to no rule, so the
    // rule is -1 and the id is empty, which leaves the blank at the end.
    EXPECT_EQ(objects[1], "step login 0 0 -1 ") << read.out;
    // The table read first: nothing of ours to remove, one entry to add.
    EXPECT_EQ(std::count(objects.begin(), objects.end(), "step table 0 1 -1 "), 1) << read.out;
    // One of one entry added, for the rule at position 0 of the list, whose id is 1. The position
    // counts from zero and the id is the section's name.
    EXPECT_NE(std::find(objects.begin(), objects.end(), "step added 1 1 0 1"), objects.end()) << read.out;
    // The rules come in file order and the result is last. The byte ff is shown as the four
    // characters \xff, while the backslash and x from the file pass through unchanged. The result
    // counts 2 rules, 1 applied and 1 invalid, and the script cuts the error to its first 23
    // characters. The last four fields say that the table was read, with 0 entries unchanged, 1
    // added and 0 removed.
    EXPECT_EQ(std::vector<std::string>(objects.end() - 3, objects.end()),
              (std::vector<std::string>{"rule 1 we\"b\\x\\xff applied added  ",
                                        "rule bad  invalid none invalid s_ip is not a dotted IPv4 address",
                                        "result failed 2 1 1 refused not every rule was appl True 0 1 0"}));
    // The summary for a person still goes to standard error, so standard output holds nothing but
    // JSON lines.
    EXPECT_EQ(json.err, "pfctl: not every rule was applied; not on the router: bad\n");
}

TEST_F(PfctlTool, NewUserAddsRulesAppliesThemRemovesOneAndAppliesAgain) {
    Result models = Pfctl({"models"});
    ASSERT_EQ(models.rc, 0) << testing::PrintToString(models);
    EXPECT_NE(models.out.find("samplenet: basic100\n"), std::string::npos) << models.out;
    SetRouter("127.0.0.1");
    // The rule sends outside port 80 to port 8080 of the host: --rport is the router's side and
    // --sport the host's. In the router's table further down it therefore appears as "80 8080".
    ASSERT_EQ(Pfctl({"rules", "add", "--sport", "8080", "--rport", "80", "--proto", "tcp", "--router", "127.0.0.1",
                     "--ip", "192.168.1.20"}).rc, 0);
    ASSERT_EQ(Pfctl({"rules", "add", "--sport", "6881-6889", "--proto", "all", "--router", "127.0.0.1", "--ip",
                     "192.168.1.30"}).rc, 0);

    // Before the router is up the run says so on standard error.
    Result early = Pfctl({"apply"});
    // The rules are valid and saved, but no router is listening yet, so the run ends at the login
    // and prints no line beginning with "done:".
    EXPECT_EQ(early.rc, 1) << testing::PrintToString(early);
    EXPECT_NE(early.err.find("pfctl: login to 127.0.0.1 failed: the router did not answer"), std::string::npos)
        << early.err;
    EXPECT_EQ(early.out.find("done:"), std::string::npos) << early.out;

    SimRouter router;
    SimRouterOptions options;
    options.personality = "a";
    options.password = kPassword;
    // The router starts with an entry for port 21 in slot 1 of its port table, made by someone
    // else. It has to survive the runs below, and it makes the first new port rule go to slot 2.
    options.state = "{\"entries\": [" + OldEntry("port", "21") + "]}";
    ASSERT_TRUE(router.Start(options));

    Result first = PfctlOnTerminal({"apply"});
    ASSERT_EQ(first.rc, 0) << first.out;
    // The bar is redrawn in place and reaches the progress file's totals. The table is read first:
    // the entry made by hand stays, and the rules go to the entries it leaves free.
    EXPECT_EQ(first.out.find("clearing ["), std::string::npos) << first.out;
    // Each redraw returns to the start of the line and erases it before printing. The bar has 30
    // places, so 30 marks with 2/2 show that it was drawn to the end.
    EXPECT_NE(first.out.find("\r\033[K  adding   [" + std::string(30, '#') + "] 2/2"), std::string::npos) << first.out;
    // A terminal turns each newline into a carriage return and a newline, so lines read from the
    // pseudo-terminal end in both.
    EXPECT_NE(first.out.find("\nrule 1: applied (added)\r\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("\ntable of 127.0.0.1: 0 rules unchanged, 2 added, 0 entries of ours removed\r\n"),
              std::string::npos) << first.out;
    EXPECT_NE(first.out.find("\ndone: 2 of 2 enabled rules applied to 127.0.0.1\r\n"), std::string::npos) << first.out;
    // The entry made by hand is unchanged in slot 1. The single port went to the port table, and
    // the port range went to slot 1 of the separate range table, with the protocol all shown as
    // both.
    EXPECT_EQ(router.Table(), (std::vector<std::string>{"port 1 tcp 192.168.1.99 21 21 on",
                                                        "port 2 tcp 192.168.1.20 80 8080 on",
                                                        "range 1 both 192.168.1.30 6881-6889 6881-6889 on"}));

    Result list = Pfctl({"rules", "list", "--router", "127.0.0.1"});
    ASSERT_EQ(list.rc, 0);
    ASSERT_EQ(Lines(list.out).size(), 3u) << list.out;
    EXPECT_EQ(Lines(list.out)[1].rfind("1 ", 0), 0u) << list.out;
    // Removing the rule changes the settings file and not the router. Its entry stays in the
    // router's table until the next apply finds it there without a rule.
    ASSERT_EQ(Pfctl({"rules", "remove", "1"}).rc, 0);

    Result second = Pfctl({"apply", "127.0.0.1"});
    ASSERT_EQ(second.rc, 0) << testing::PrintToString(second);
    // Off a terminal: one plain line per step, no bar. Only the removed rule's entry goes; the other
    // rule's is left as it is.
    std::vector<std::string> lines = Lines(second.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "removing 1/1"), lines.end()) << second.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "rule 2: applied (unchanged)"), lines.end()) << second.out;
    // The remaining rule already matches its entry, so nothing is sent for it. A run that cleared
    // the table and filled it again would print an adding step here.
    EXPECT_EQ(second.out.find("adding"), std::string::npos) << second.out;
    EXPECT_EQ(lines.back(), "done: 1 of 1 enabled rule applied to 127.0.0.1");
    // Progress is no error: none of it is marked as pfctl's complaint.
    EXPECT_EQ(second.out.find("pfctl:"), std::string::npos) << second.out;

    // A dry run of one rule more says per rule what it would do, without the status said again in
    // the reason, and the table's totals.
    ASSERT_EQ(Pfctl({"rules", "add", "--sport", "9000", "--proto", "tcp", "--ip", "192.168.1.40", "--router", "127.0.0.1"}).rc, 0);
    Result dry = Pfctl({"apply", "--dry-run"});
    EXPECT_EQ(dry.rc, 0) << testing::PrintToString(dry);
    // An unchanged rule counts as applied even in a dry run, because its entry is already on the
    // router. Rule 3 would have to be added and is not counted, which gives 1 of 2.
    EXPECT_NE(dry.out.find("\nrule 2: applied (unchanged)\nrule 3: not sent (to add): dry run\n"
                           "table of 127.0.0.1: 1 rule unchanged, 1 to add, 0 entries of ours to remove\n"
                           "done: 1 of 2 enabled rules applied to 127.0.0.1 (dry run: nothing was changed)\n"),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(dry.out.find("pfctl:"), std::string::npos) << dry.out;
    // As JSON: each line the dry run would send is a step of its own kind with the rule it is for,
    // each rule says what the table plan does about it, the result the table's totals.
    Result dryJson = Pfctl({"apply", "--dry-run", "--json"});
    EXPECT_EQ(dryJson.rc, 0) << testing::PrintToString(dryJson);
    Result read = EachJsonObject(dryJson.out, "    if o['type'] == 'step': print(o['kind'], o['id'])\n"
                                              "    elif o['type'] == 'rule': print('rule', o['id'], o['status'], o['change'])\n"
                                              "    else: print(o['from_table'], o['unchanged'], o['added'], o['removed'])\n");
    ASSERT_EQ(read.rc, 0) << testing::PrintToString(read) << dryJson.out;
    std::vector<std::string> objects = Lines(read.out);
    // The id ties each line that would be sent to its rule, and rule 3 is the one with something
    // to send.
    EXPECT_NE(std::find(objects.begin(), objects.end(), "would-send 3"), objects.end()) << read.out;
    EXPECT_EQ(std::count_if(objects.begin(), objects.end(), [](const std::string &l) { return l.rfind("other", 0) == 0; }), 0)
        << read.out;
    ASSERT_GE(objects.size(), 3u) << read.out;
    // Outcome and plan are separate fields. Rule 3 has the status not-sent because nothing was
    // changed, and the change added because that is what a real run would do. The last line gives
    // 1 unchanged, 1 added and 0 removed.
    EXPECT_EQ(std::vector<std::string>(objects.end() - 3, objects.end()),
              (std::vector<std::string>{"rule 2 applied unchanged", "rule 3 not-sent added", "True 1 1 0"}))
        << read.out;
    EXPECT_EQ(second.out.find('\r'), std::string::npos);
    // Read after both dry runs: rule 3 is not in the table, so they changed nothing on the router.
    // The removed rule's entry is gone since the second apply.
    EXPECT_EQ(router.Table(), (std::vector<std::string>{"port 1 tcp 192.168.1.99 21 21 on",
                                                        "range 1 both 192.168.1.30 6881-6889 6881-6889 on"}));
    // The progress file serves a running apply, and none may be left once the runs have ended.
    EXPECT_FALSE(FileExists("/tmp/pfProgress"));
}

}  // namespace
