// Rules, test rules and gateway settings at their fixed paths; port-list checks and counts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "lib/rule_check.h"
#include "support/files.h"
#include "support/jobplan_nodes.h"
#include "support/rules_route.h"
#include "support/syslog_capture.h"

using tovutest::BuildChain;
using tovutest::Chain;
using tovutest::DumpLogs;
using tovutest::FileExists;
using tovutest::HasLog;
using tovutest::ReadFile;
using tovutest::Section;
using tovutest::WriteFile;

namespace fs = std::filesystem;

namespace {

constexpr const char *kRuleConf = tovu::paths::kRuleConf;
constexpr const char *kTestRuleConf = tovu::paths::kTestRuleConf;
constexpr const char *kRouterConf = tovu::paths::kRouterConf;

// Collects the section names in chain order. A null head gives an empty vector, so a comparison
// with an empty list also passes when the library returned null.
std::vector<std::string> Names(const HashNode *head) {
    std::vector<std::string> names;
    for (; head != nullptr; head = head->pNext) { names.emplace_back(head->szName); }
    return names;
}

// Keeps the permission bits together with the setuid, setgid and sticky bits. A path that cannot
// be examined gives 0, so a directory that was never created fails a comparison with 0644 instead
// of stopping the test.
mode_t ModeOf(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The error_code form makes a missing directory yield an empty list instead of an exception.
// Iteration order is unspecified, so callers compare the size or a directory holding a single
// entry.
std::vector<std::string> DirEntries(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) { names.push_back(e.path().filename()); }
    return names;
}

// One enabled single port, one disabled range and one rule with a key that contains a space. The
// differences let a test tell which section a node came from.
const char kThreeRules[] =
    "[1]\nenabled=1\ns_port=80\nr_port=8080\n"
    "[2]\nenabled=0\ns_port=100-110\nr_port=100-110\n"
    "[3]\nenabled=1\ns_port=443\nr_port=443\nprotocol name=tcp\n";

// ---------------------------------------------------------------- reading

TEST(RulesRead, FixedFilesAndAnyPath) {
    WriteFile(kRuleConf, kThreeRules);
    WriteFile(kTestRuleConf, "[t1]\nenabled=1\ns_port=22\n");
    WriteFile("/tmp/elsewhere.conf", "[x]\nenabled=1\ns_port=21\n");

    Chain rules(TOVUPFRuleGet());
    EXPECT_EQ(Names(rules.get()), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_STREQ(tovu::Value(rules->pNext->pNext, "protocol name"), "tcp");
    Chain test(TOVUPFTestRuleGet());
    EXPECT_EQ(Names(test.get()), (std::vector<std::string>{"t1"}));
    Chain other(TOVUPFRuleGetByPath("/tmp/elsewhere.conf"));
    EXPECT_EQ(Names(other.get()), (std::vector<std::string>{"x"}));

    EXPECT_EQ(TOVUPFRuleGetByPath("/tmp/missing.conf"), nullptr);
    EXPECT_EQ(TOVUPFRuleGetByPath(nullptr), nullptr);
    WriteFile("/tmp/empty.conf", "");
    EXPECT_EQ(TOVUPFRuleGetByPath("/tmp/empty.conf"), nullptr);
}

// The result follows the order of the ids, not of the file: 3 comes before 1 here. The empty item
// between the two commas is passed over silently, while the unknown 9 costs one error message and
// does not stop the search.
TEST(RulesRead, ByIdListInIdOrderSkippingMissingIds) {
    WriteFile(kRuleConf, kThreeRules);
    // This has to be a writable array, because the function changes the text it is given; a string
    // literal could not be passed here.
    char ids[] = "3,,9,1";
    Chain rules(TOVUPFRuleGetByIdList(ids));
    EXPECT_EQ(Names(rules.get()), (std::vector<std::string>{"3", "1"}));
    EXPECT_TRUE(HasLog("get rule failed , id=9", LOG_ERR)) << DumpLogs();
    EXPECT_EQ(tovutest::CountLogs("get rule failed"), 1) << DumpLogs();
    // The caller's text is split in place.
    EXPECT_STREQ(ids, "3");

    // A null id list stands for no filter and returns the whole file, unlike a list in which no id
    // is found.
    Chain all(TOVUPFRuleGetByIdList(nullptr));
    EXPECT_EQ(Names(all.get()), (std::vector<std::string>{"1", "2", "3"}));

    char none[] = "7,8";
    EXPECT_EQ(TOVUPFRuleGetByIdList(none), nullptr);
    // The log has not been cleared since the first call, so the total is one message for 9 plus
    // one each for 7 and 8.
    EXPECT_EQ(tovutest::CountLogs("get rule failed"), 3) << DumpLogs();
}

TEST(RulesRead, TestRulesByIdListAndRepeatedIds) {
    WriteFile(kTestRuleConf, "[a]\ns_port=1\n[b]\ns_port=2\n[a]\ns_port=3\n");
    char ids[] = "a";
    Chain rules(TOVUPFTestRuleGetByIdList(ids));
    // Every section of the id is taken; a name read by path gives its first occurrence's keys.
    ASSERT_EQ(Names(rules.get()), (std::vector<std::string>{"a", "a"}));
    EXPECT_STREQ(tovu::Value(rules.get(), "s_port"), "1");
    EXPECT_STREQ(tovu::Value(rules->pNext, "s_port"), "1");
    // rule.conf is missing: every id is logged.
    char ruleIds[] = "a";
    EXPECT_EQ(TOVUPFRuleGetByIdList(ruleIds), nullptr);
    EXPECT_TRUE(HasLog("get rule failed , id=a", LOG_ERR));
}

// ---------------------------------------------------------------- selection by router

class RulesByIp : public testing::Test {
protected:
    // Default routes are removed first so that B, which names no router, has no gateway to follow
    // until a test adds one. D's address begins with the whole of A's, which would expose a prefix
    // comparison.
    void SetUp() override {
        tovutest::RemoveDefaultRoutes();
        rules_ = BuildChain({
            {"A", {{"r_ip", "192.168.1.1"}, {"s_port", "80"}}},
            {"B", {{"s_port", "81"}}},
            {"C", {{"r_ip", "127.0.0.2"}, {"s_port", "82"}}},
            {"D", {{"r_ip", "192.168.1.10"}, {"s_port", "83"}}},
        });
        // A rule without a table never belongs to any router.
        HashNode *bare = TOVUPFHashNodeNew(nullptr, "E");
        ASSERT_NE(bare, nullptr);
        // The table is released before the pointer is cleared; clearing it first would leak the
        // table that came with the new node.
        TLIBCSzHashFree(bare->pHash);
        bare->pHash = nullptr;
        // The append call takes the address of a head pointer, so it gets a local copy. The chain
        // already has nodes, so the head stays the same and rules_ reaches E as well.
        HashNode *head = rules_.get();
        ASSERT_EQ(TOVUPFHashNodeAppend(&head, bare), 0);
    }

    // The names are copied into strings before the selected chain goes out of scope, so the
    // returned vector does not depend on its nodes.
    std::vector<std::string> Select(const char *ip) {
        Chain selected(TOVUPFRuleGetByIp(rules_.get(), ip));
        return Names(selected.get());
    }

    Chain rules_;
};

// With no default route, B matches no address at all, and an address that no rule names selects
// nothing.
TEST_F(RulesByIp, WithoutDefaultRouteOnlyRulesNamingTheRouter) {
    EXPECT_EQ(Select("127.0.0.2"), (std::vector<std::string>{"C"}));
    EXPECT_EQ(Select("192.168.1.1"), (std::vector<std::string>{"A"}));
    EXPECT_EQ(Select("10.0.0.1"), (std::vector<std::string>{}));
}

TEST_F(RulesByIp, RulesWithoutRouterFollowTheDefaultGateway) {
    std::string out;
    // The route goes through the loopback device, so no real network is needed. That address is
    // now the default gateway, which brings in B; C still matches by its own r_ip, and the two
    // keep their list order.
    ASSERT_TRUE(tovutest::AddDefaultRoute({"via", "127.0.0.2", "dev", "lo"}, &out)) << out;
    EXPECT_EQ(Select("127.0.0.2"), (std::vector<std::string>{"B", "C"}));
    // B follows only the default gateway, so asking for another router still leaves it out.
    EXPECT_EQ(Select("192.168.1.1"), (std::vector<std::string>{"A"}));
    // Byte for byte: no prefix or padded match.
    EXPECT_EQ(Select("127.0.0.2 "), (std::vector<std::string>{}));
}

TEST_F(RulesByIp, ReturnsIndependentCopies) {
    Chain selected(TOVUPFRuleGetByIp(rules_.get(), "192.168.1.1"));
    ASSERT_NE(selected, nullptr);
    EXPECT_NE(selected.get(), rules_.get());
    ASSERT_EQ(TLIBCSzHashSetValue(&selected->pHash, "s_port", "9999"), 0);
    EXPECT_STREQ(tovu::Value(rules_.get(), "s_port"), "80");
    EXPECT_EQ(TOVUPFCountNodeNumber(rules_.get(), nullptr), 5);
}

TEST_F(RulesByIp, RefusesNullRouter) {
    // A null router is refused with a message, whereas a null rule list in the last call simply
    // selects nothing.
    EXPECT_EQ(TOVUPFRuleGetByIp(rules_.get(), nullptr), nullptr);
    EXPECT_TRUE(HasLog("Bad parameter", LOG_ERR)) << DumpLogs();
    EXPECT_EQ(TOVUPFRuleGetByIp(nullptr, "127.0.0.2"), nullptr);
}

// ---------------------------------------------------------------- writing

TEST(RulesWrite, CreatesTheDirectoryAndRoundTrips) {
    ASSERT_FALSE(FileExists("/etc/portforward"));
    Chain rules = BuildChain({{"1", {{"enabled", "1"}, {"s_port", "80,100-110"}, {"note", " spaced = text "}}},
                              {"2", {{"enabled", "0"}, {"s_port", "22"}}}});
    ASSERT_EQ(TOVUPFRuleBuild(rules.get()), 0) << DumpLogs();
    EXPECT_EQ(ModeOf("/etc/portforward"), 0644u);
    ASSERT_EQ(TOVUPFTestRuleBuild(rules.get()), 0) << DumpLogs();

    for (HashNode *(*get)() : {TOVUPFRuleGet, TOVUPFTestRuleGet}) {
        Chain back(get());
        ASSERT_EQ(Names(back.get()), (std::vector<std::string>{"1", "2"}));
        EXPECT_STREQ(tovu::Value(back.get(), "s_port"), "80,100-110");
        EXPECT_STREQ(tovu::Value(back.get(), "note"), " spaced = text ");
    }
    EXPECT_EQ(DirEntries("/etc/portforward").size(), 2u);  // no temporary file left
}

TEST(RulesWrite, EmptyListLeavesAnEmptyFile) {
    WriteFile(kRuleConf, kThreeRules);
    // For rules a null list is valid input and means that no rules are left: the old content goes
    // but the file stays. The gateway setter refuses null instead.
    ASSERT_EQ(TOVUPFRuleBuild(nullptr), 0) << DumpLogs();
    EXPECT_TRUE(FileExists(kRuleConf));
    EXPECT_EQ(ReadFile(kRuleConf), "");
}

TEST(RulesWrite, ParentDirectoryOfThePath) {
    fs::create_directories("/tmp/cwd");
    // Each row gives the path to write, the directory that must be created for it and the plain
    // path where the file must turn up. Repeated slashes before the file name do not become part
    // of the directory name.
    const struct {
        const char *path;
        const char *createdDir;
        const char *file;
    } cases[] = {
        {"/tmp/d1/rules.conf", "/tmp/d1", "/tmp/d1/rules.conf"},
        {"/tmp/d2//rules.conf", "/tmp/d2", "/tmp/d2/rules.conf"},
        {"/tmp/d3///rules.conf", "/tmp/d3", "/tmp/d3/rules.conf"},
        // A bare name, or a file in "/", falls back to the settings directory.
        {"rules.conf", "/etc/portforward", "/tmp/cwd/rules.conf"},
        {"/rules.conf", "/etc/portforward", "/rules.conf"},
    };
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end. The bare file name in the table is resolved against it and lands in /tmp/cwd.
    const fs::path home = fs::current_path();
    fs::current_path("/tmp/cwd");
    Chain rules = BuildChain({{"1", {{"s_port", "80"}}}});
    for (const auto &c : cases) {
        std::error_code ec;
        // The last two rows both expect the settings directory to be created, so it is removed
        // before every round. The other rows use a directory of their own each.
        fs::remove_all("/etc/portforward", ec);
        tovutest::ClearLogs();
        ASSERT_EQ(TOVUPFRuleBuildByPath(rules.get(), c.path), 0) << c.path << DumpLogs();
        EXPECT_EQ(ModeOf(c.createdDir), 0644u) << c.path;
        // Reading goes through the third column, not the path that was written, which shows where
        // the file really ended up.
        Chain back(TOVUPFRuleGetByPath(c.file));
        EXPECT_EQ(Names(back.get()), (std::vector<std::string>{"1"})) << c.path;
    }
    fs::current_path(home);
}

TEST(RulesWrite, ExistingDirectoryKeepsItsMode) {
    fs::create_directories("/tmp/keep");
    // The mode is set explicitly because create_directories applies the umask. 0750 differs from
    // the 0644 given to new directories, so a reset by the writer would show.
    chmod("/tmp/keep", 0750);
    Chain rules = BuildChain({{"1", {{"s_port", "80"}}}});
    ASSERT_EQ(TOVUPFRuleBuildByPath(rules.get(), "/tmp/keep/r.conf"), 0) << DumpLogs();
    EXPECT_EQ(ModeOf("/tmp/keep"), 0750u);
}

TEST(RulesWrite, Failures) {
    Chain rules = BuildChain({{"1", {{"s_port", "80"}}}});
    EXPECT_EQ(TOVUPFRuleBuildByPath(rules.get(), nullptr), -1);
    EXPECT_TRUE(HasLog("Bad parameter: szFilePath=NULL", LOG_ERR)) << DumpLogs();

    // Only one level of directory is made.
    EXPECT_EQ(TOVUPFRuleBuildByPath(rules.get(), "/tmp/no/such/r.conf"), -1);
    EXPECT_TRUE(HasLog("Failed to mkdir /tmp/no/such, errno=No such file or directory", LOG_ERR)) << DumpLogs();
    EXPECT_FALSE(FileExists("/tmp/no"));
}

TEST(RulesWrite, ValuesThatWouldBreakTheFileAreRefused) {
    // A good file is written first and its bytes are kept as the reference that every refused
    // write below has to leave untouched.
    Chain good = BuildChain({{"1", {{"enabled", "1"}, {"s_port", "80"}}}});
    ASSERT_EQ(TOVUPFRuleBuild(good.get()), 0);
    const std::string before = ReadFile(kRuleConf);
    ASSERT_FALSE(before.empty());

    // Line breaks are tried in a value, a key and a section name, since each could start a new
    // line or section in the file. The last list begins with a valid section, so a writer that
    // stored sections as it went would already have changed the file.
    const std::vector<Section> bad[] = {
        {{"1", {{"enabled", "1"}, {"s_port", "80\n[9]\nenabled=1"}}}},
        {{"1", {{"s_port", "80\r"}}}},
        {{"1", {{"s\nport", "80"}}}},
        {{"1]\n[2", {{"s_port", "80"}}}},
        {{"ok", {{"s_port", "80"}}}, {"2", {{"note", "line\nbreak"}}}},
    };
    for (const auto &sections : bad) {
        tovutest::ClearLogs();
        Chain rules = BuildChain(sections);
        EXPECT_EQ(TOVUPFRuleBuild(rules.get()), -1) << sections[0].name;
        EXPECT_TRUE(HasLog("Failed to set /etc/portforward/rule.conf", LOG_ERR)) << DumpLogs();
        EXPECT_EQ(ReadFile(kRuleConf), before);
        // The old file must be the sole entry, so a refused write may not leave a temporary file
        // beside it.
        EXPECT_EQ(DirEntries("/etc/portforward"), (std::vector<std::string>{"rule.conf"}));
    }
}

// ---------------------------------------------------------------- gateway settings

TEST(GatewaySettings, RoundTripWithStoredPassword) {
    EXPECT_EQ(TOVUPFGwRouterConfGet(), nullptr);

    char stored[1024] = {};
    ASSERT_NE(TLIBCCryptSzEncrypt("s3cret-pw", stored, sizeof stored), 0);
    Chain settings = BuildChain({{"192.168.1.1",
                                  {{"brand", "acme"},
                                   {"model", "r1"},
                                   {"version", "1.0"},
                                   {"use_custom_account", "on"},
                                   {"user", "admin"},
                                   {"pass", stored}}},
                                 {"10.0.0.1", {{"brand", "other"}}}});
    ASSERT_EQ(TOVUGwRouterConfSet(settings.get()), 0) << DumpLogs();
    EXPECT_EQ(ModeOf("/etc/portforward"), 0644u);
    const std::string file = ReadFile(kRouterConf);
    EXPECT_NE(file.find(stored), std::string::npos);
    EXPECT_EQ(file.find("s3cret-pw"), std::string::npos);

    Chain back(TOVUPFGwRouterConfGet());
    ASSERT_EQ(Names(back.get()), (std::vector<std::string>{"192.168.1.1", "10.0.0.1"}));
    EXPECT_STREQ(tovu::Value(back.get(), "pass"), "s3cret-pw");
    EXPECT_STREQ(tovu::Value(back.get(), "version"), "1.0");
}

TEST(GatewaySettings, WriteFailures) {
    // Null is refused before the file system is touched, which is why the directory must still be
    // missing afterwards.
    EXPECT_EQ(TOVUGwRouterConfSet(nullptr), -1);
    EXPECT_TRUE(HasLog("Bad parameters", LOG_ERR)) << DumpLogs();
    EXPECT_FALSE(FileExists("/etc/portforward"));

    WriteFile(kRouterConf, "[192.168.1.1]\nbrand=acme\n");
    // Written out as it stands, this value would end its line and open a section for another
    // router, so the setter refuses the whole list and keeps the old file.
    Chain bad = BuildChain({{"192.168.1.1", {{"brand", "acme\n[10.0.0.9]"}}}});
    EXPECT_EQ(TOVUGwRouterConfSet(bad.get()), -1);
    EXPECT_TRUE(HasLog("Failed to set /etc/portforward/router.conf", LOG_ERR)) << DumpLogs();
    EXPECT_EQ(ReadFile(kRouterConf), "[192.168.1.1]\nbrand=acme\n");
}

// ---------------------------------------------------------------- checks

TEST(RulesChecks, PortTypeOfPortLists) {
    std::string longList;
    for (int i = 0; i < 511; ++i) { longList += "1,"; }
    longList += "1";  // 1023 characters; the range after them is cut off
    longList += ",5-6";
    // The lowest hex digit is 1 for one single port and 2 for several, the next digit says the
    // same for ranges, and 0x100 is added when both kinds occur: "80,100-199" gives 0x111. Empty
    // items count for nothing, and a reversed range is still a range.
    const struct {
        std::string ports;
        int expected;
    } cases[] = {
        {"80", 0x1},
        {"80,443", 0x2},
        {"100-199", 0x10},
        {"100-199,300-310", 0x20},
        {"80,100-199", 0x111},
        {"80,443,100-199,300-310", 0x122},
        {"80,,443,", 0x2},
        {",", 0},
        {"", 0},
        {"199-100", 0x10},
        {longList, 0x2},
    };
    for (const auto &c : cases) { EXPECT_EQ(TOVUPFRulePortTypeGet(c.ports.c_str()), c.expected) << c.ports; }
    // This has to come before the null call, which does log. Odd lists such as "," or an empty
    // text are classified without any message.
    EXPECT_TRUE(tovutest::CapturedLogs().empty()) << DumpLogs();
    EXPECT_EQ(TOVUPFRulePortTypeGet(nullptr), -1);
    EXPECT_TRUE(HasLog("Bad parameter", LOG_ERR));
}

TEST(RulesChecks, PortNumbersAndProtocols) {
    for (int port : {1, 80, 65535}) { EXPECT_EQ(TOVUPFIsValidPortNo(port), 1) << port; }
    // -65535 and 65536 would become 1 and 0 if cut to 16 bits, so the first catches a check made
    // after narrowing. The last value is written as a subtraction because 2147483648 does not fit
    // an int.
    for (int port : {0, -1, -65535, 65536, 2147483647, -2147483647 - 1}) {
        EXPECT_EQ(TOVUPFIsValidPortNo(port), 0) << port;
    }
    // The whole word is compared without regard to case. Nothing is trimmed, so a space before or
    // after the word makes it invalid.
    for (const char *proto : {"tcp", "udp", "all", "TCP", "All", "uDp"}) { EXPECT_EQ(TOVUPFIsValidProto(proto), 1) << proto; }
    for (const char *proto : {"tcp_udp", "", "tcp ", " tcp", "icmp"}) { EXPECT_EQ(TOVUPFIsValidProto(proto), 0) << proto; }
    // A wrong protocol is just answered with 0; the message is kept for a null argument, so the
    // log is checked first.
    EXPECT_TRUE(tovutest::CapturedLogs().empty());
    EXPECT_EQ(TOVUPFIsValidProto(nullptr), 0);
    EXPECT_TRUE(HasLog("Invalied Argument!", LOG_ERR)) << DumpLogs();
}

// ---------------------------------------------------------------- counts

Section Rule(const char *name, const char *enabled, const char *ports) {
    Section s{name, {}};
    if (enabled != nullptr) { s.keys.emplace_back("enabled", enabled); }
    if (ports != nullptr) { s.keys.emplace_back("s_port", ports); }
    return s;
}

TEST(RulesCount, EnabledRulesEntriesAndPorts) {
    // Ports and entries are counted separately: "80,100-109" is 1 + 10 = 11 ports in 2 entries. A
    // reversed range still counts its 100 ports, and enabled must be exactly "1". When a count
    // ends early, what was added up before that point is returned.
    const struct {
        std::vector<Section> rules;
        int ports;
        int entries;
        const char *log;  // message that ends the count early, or null
    } cases[] = {
        {{Rule("1", "1", "80,100-109")}, 11, 2, nullptr},
        {{Rule("1", "0", "80,100-109")}, 0, 0, nullptr},
        {{Rule("1", "1 ", "80,100-109")}, 0, 0, nullptr},
        {{Rule("1", "1", "199-100")}, 100, 1, nullptr},
        {{Rule("1", "1", "80,443"), Rule("2", "0", "1000-2000"), Rule("3", "1", "1-10")}, 12, 3, nullptr},
        // Single ports are counted without looking at the number.
        {{Rule("1", "1", "0,99999,,")}, 2, 2, nullptr},
        // A range bound that is no valid port (or cannot be read) ends the count, silently.
        {{Rule("1", "1", "80"), Rule("2", "1", "0-5"), Rule("3", "1", "90")}, 1, 1, nullptr},
        {{Rule("1", "1", "80"), Rule("2", "1", "65535-65536"), Rule("3", "1", "90")}, 1, 1, nullptr},
        {{Rule("1", "1", "80"), Rule("2", "1", "a-b"), Rule("3", "1", "90")}, 1, 1, nullptr},
        {{Rule("1", "1", "80,8000-8009,9000-"), Rule("2", "1", "90")}, 11, 2, nullptr},
        // A disabled rule's ranges are not looked at.
        {{Rule("1", "0", "0-99999"), Rule("2", "1", "90")}, 1, 1, nullptr},
        // Rules that cannot be read end the count with a message.
        {{Rule("1", "1", "80"), Rule("2", "1", nullptr), Rule("3", "1", "90")}, 1, 1, "can't get port number"},
        {{Rule("1", "1", "80"), Rule("2", nullptr, "81"), Rule("3", "1", "90")}, 1, 1, "can't get port number"},
        {{Rule("1", "1", "80"), Rule("2", "1", ""), Rule("3", "1", "90")}, 1, 1, "critical error"},
        {{Rule("1", "1", "80"), Rule("2", "0", ",,"), Rule("3", "1", "90")}, 1, 1, "invalid port format"},
    };
    for (const auto &c : cases) {
        Chain rules = BuildChain(c.rules);
        tovutest::ClearLogs();
        // The second argument selects what is counted, 0 for ports and 1 for list entries.
        EXPECT_EQ(TLIBPFCountRuleConf(rules.get(), 0), c.ports) << c.rules[0].keys.back().second;
        EXPECT_EQ(TLIBPFCountRuleConf(rules.get(), 1), c.entries) << c.rules[0].keys.back().second;
        if (c.log != nullptr) {
            // Both calls above walk the same rules and stop at the same place, so the message
            // appears once for each.
            EXPECT_EQ(tovutest::CountLogs(c.log, LOG_ERR), 2) << DumpLogs();
        } else {
            EXPECT_TRUE(tovutest::CapturedLogs().empty()) << DumpLogs();
        }
    }
}

TEST(RulesCount, LongPortListsAreCountedWhole) {
    std::string ports;
    // Each item takes five characters, so the 400 ports alone fill 2000. That is well past the
    // 1023 characters at which the port type check stops reading; the range at the end and the
    // second rule show that counting goes on.
    for (int p = 1000; p < 1400; ++p) { ports += std::to_string(p) + ","; }
    ports += "2000-2099";
    ASSERT_GT(ports.size(), 1023u);
    Chain rules = BuildChain({Rule("1", "1", ports.c_str()), Rule("2", "1", "5")});
    EXPECT_EQ(TLIBPFCountRuleConf(rules.get(), 0), 400 + 100 + 1);
    EXPECT_EQ(TLIBPFCountRuleConf(rules.get(), 1), 400 + 1 + 1);
}

TEST(RulesCount, NullListRecordsBadParameter) {
    // The result 0 is the same as for rules that are all disabled, so the recorded error is what
    // tells a null list apart. The stored file name is compared too, so moving that source file
    // means changing this test.
    EXPECT_EQ(TLIBPFCountRuleConf(nullptr, 0), 0);
    EXPECT_EQ(TLIBCErrGet(), 0x0D00);
    ASSERT_NE(TLIBCErrorGetFile(), nullptr);
    EXPECT_STREQ(TLIBCErrorGetFile(), "lib/rules.cpp");
}

TEST(RulesCount, FromFiles) {
    WriteFile(kRuleConf, "[1]\nenabled=1\ns_port=80,100-109\n[2]\nenabled=1\ns_port=22\n[3]\nenabled=0\ns_port=1\n");
    WriteFile("/tmp/other.conf", "[1]\nenabled=1\ns_port=1-100\n");
    // Ports are 1 + 10 + 1 = 12 and entries 2 + 1 = 3; the disabled third rule adds to neither.
    EXPECT_EQ(TOVUPFCountRuleConf(0), 12);
    EXPECT_EQ(TOVUPFCountRuleConf(1), 3);
    EXPECT_EQ(TOVUPFCountRuleByPath(0, "/tmp/other.conf"), 100);
    EXPECT_EQ(TOVUPFCountRuleByPath(1, "/tmp/other.conf"), 1);
    // A file that cannot be read counts as 0, the same answer as for a file without enabled rules.
    EXPECT_EQ(TOVUPFCountRuleByPath(0, "/tmp/missing.conf"), 0);
    EXPECT_EQ(TOVUPFCountRuleByPath(0, nullptr), 0);
}

TEST(RulesRecords, FreesChainsWithMissingStrings) {
    PFRuleConf *head = nullptr;
    // Each record lacks a different string: the first its router port, the second its name, the
    // third its source port. calloc leaves all other fields zero, so the free function meets a
    // null in each of the three places.
    for (int i = 0; i < 3; ++i) {
        auto *record = static_cast<PFRuleConf *>(std::calloc(1, sizeof(PFRuleConf)));
        ASSERT_NE(record, nullptr);
        record->szName = i != 1 ? strdup("name") : nullptr;
        record->szSrcPort = i != 2 ? strdup("80") : nullptr;
        record->szRouterPort = i != 0 ? strdup("8080") : nullptr;
        record->pNext = head;
        head = record;
    }
    TOVUPFRuleConfFree(head);  // the leak checker of a sanitizer build sees any string left
    TOVUPFRuleConfFree(nullptr);
}

// The one reading of a rule both ways to the router share, and the outside ports two rules of
// one router may not share.
TEST(RuleAsks, OutsidePortsAreHeldOnceAcrossRulesAndWithinOne) {
    struct Case {
        const char *sport;
        const char *rport;
        const char *proto;
        const char *why;  // "" when it is taken
    } const cases[] = {
        {"8080", "80", "tcp", ""},
        {"8081", "81", "udp", ""},
        {"9080", "80", "udp", ""},                               // another protocol: free
        {"9079-9082", "79-82", "tcpish", "outside port 80/tcp is asked for by rule 0 too"},
        {"7000-7010", "70-71", "all", "item 1 of s_port and r_port differ in size"},
        {"7100-7109", "60-69", "all", ""},                       // ends just before 70
        {"1-65535", "65535-1", "udp", "outside port 81/udp is asked for by rule 1 too"},
        {"5,6", "83-90,88", "all", "item 1 of s_port and r_port differ in size"},
        {"100-101,200", "90-91,91", "tcp", "outside port 91 is in r_port twice"},
        {"200,,201", ",95,96,", "bogus", ""},                    // empty entries ignored
        {"202", "96", "UDP", "outside port 96/udp is asked for by rule 9 too"},
    };
    tovu::OutsidePorts held;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        Chain rule =
            BuildChain({{std::to_string(i), {{"s_port", c.sport}, {"r_port", c.rport}, {"protocol name", c.proto}}}});
        tovu::RuleAsk ask;
        std::string why;
        bool ok = tovu::ReadRule(rule.get(), "192.168.1.10", &ask, &why) && held.Take(ask, rule->szName, &why);
        EXPECT_EQ(why, c.why) << i;
        EXPECT_EQ(ok, why.empty()) << i;
    }
}

}  // namespace
