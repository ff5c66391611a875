// Counting in advance the jobs that a router's enabled rules become.
#include <gtest/gtest.h>

#include <syslog.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "support/files.h"
#include "support/jobplan_nodes.h"
#include "sandbox/sandbox.h"
#include "support/syslog_capture.h"

using tovutest::BuildChain;
using tovutest::Chain;
using tovutest::WriteFile;

namespace {

// Names the settings section and the rules' r_ip alike; both must be the same text for a rule to
// count.
const char *const kRouter = "192.168.1.1";
// Gives the rules and settings a second router, whose entries must not leak into the first one's
// count.
const char *const kOther = "192.168.1.2";
// The smallest script these tests need: counting does not use its content, but a router without a
// script cannot be loaded.
const char *const kScript = "[login]\nhttp://${router_ip}/login\n";

// Gateway settings without brand, model and version select the local router's files.
void WriteLocalRouter(const std::string &description) {
    // Writes the settings, the description and the script, as a count needs all three. The tests
    // vary only the description.
    WriteFile("/etc/portforward/router.conf", std::string("[") + kRouter + "]\nconn_type=http\nconn_port=80\n");
    WriteFile("/var/lib/portforward/router.des", description);
    WriteFile("/var/lib/portforward/router.tov", kScript);
}

// The same rules for every router: some of this router, one of another, some not enabled, one
// that cannot be translated.
Chain Rules() {
    // A null enabled leaves the key out altogether, which is a different case from the value "0".
    auto rule = [](const char *id, const char *enabled, const char *ip, const char *s, const char *r) {
        tovutest::Keys keys = {{"s_port", s}, {"r_port", r}, {"r_ip", ip}, {"protocol name", "tcp"}};
        if (enabled != nullptr) { keys.push_back({"enabled", enabled}); }
        return tovutest::Section{id, keys};
    };
    // For kRouter only rules 1, 2 and 7 yield jobs. Rule 3 is switched off, rule 4 has a space
    // after the 1, rule 5 belongs to the other router, rule 6 has no port between its commas and
    // rule 8 lacks the key. A rule added here changes the expected numbers below.
    return BuildChain({
        rule("1", "1", kRouter, "80,443,100-102,200-203", "8080,8443,1100-1102,1200-1203"),
        rule("2", "1", kRouter, "21", "2121"),
        rule("3", "0", kRouter, "22", "22"),
        rule("4", "1 ", kRouter, "23", "23"),
        rule("5", "1", kOther, "25", "25"),
        rule("6", "1", kRouter, ",,,", "80"),
        rule("7", "1", kRouter, "5000-5001,6000", "5000-5001,6000"),
        rule("8", nullptr, kRouter, "24", "24"),
    });
}

// Translates the rules that a run would apply, with the same description, and counts by name.
std::map<std::string, unsigned> TranslatedCounts(const HashNode *rules) {
    Chain gateways(TOVUPFGwRouterConfGet());
    HashNode *desc = nullptr;
    ListNode *script = nullptr;
    EXPECT_EQ(TOVUPFRouterDBLoadDescAndOpsByIp(gateways.get(), &desc, &script), 0);
    Chain ownedDesc(desc);
    TOVURouterScriptFree(script);
    std::map<std::string, unsigned> counts;
    for (const HashNode *rule = rules; rule != nullptr; rule = rule->pNext) {
        const char *enabled = tovu::Value(rule, "enabled");
        if (std::strcmp(tovu::Value(rule, "r_ip"), kRouter) != 0 || enabled == nullptr || std::strcmp(enabled, "1") != 0) {
            continue;
        }
        HashNode *jobs = nullptr;
        int rc = TOVUPFRuleToJobList(desc, rule, &jobs);
        Chain owned(jobs);
        if (rc != 0) { continue; }
        for (const HashNode *job = jobs; job != nullptr; job = job->pNext) { ++counts[job->szName]; }
    }
    return counts;
}

// A router description with the number of port and range jobs that the rules become under it.
struct CountCase {
    const char *label;
    std::string description;
    unsigned portJobs;
    unsigned rangeJobs;
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.label; }

class CountJobs : public testing::TestWithParam<CountCase> {};

TEST_P(CountJobs, AgreesWithTranslation) {
    const CountCase &c = GetParam();
    WriteLocalRouter(c.description);
    Chain rules = Rules();
    std::map<std::string, unsigned> translated = TranslatedCounts(rules.get());
    EXPECT_EQ(translated["PF add port"], c.portJobs);
    EXPECT_EQ(translated["PF add range"], c.rangeJobs);

    tovutest::ClearLogs();
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kRouter, "PF add port"), c.portJobs);
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kRouter, "pf ADD port"), c.portJobs);
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kRouter, "PF add range"), c.rangeJobs);
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kRouter, nullptr), c.portJobs + c.rangeJobs);
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kRouter, "login"), 0u);
    // Only the rule that cannot be translated is logged, once per count.
    EXPECT_EQ(tovutest::CountLogs("count job list failed", LOG_ERR), 5) << tovutest::DumpLogs();

    // The caller's rules are only read.
    int n = 0;
    for (const HashNode *rule = rules.get(); rule != nullptr; rule = rule->pNext) { ++n; }
    EXPECT_EQ(n, 8);
    EXPECT_STREQ(tovu::Value(rules.get(), "s_port"), "80,443,100-102,200-203");
}

// The port jobs of the first case add up to 9 + 1 + 3 = 13 for rules 1, 2 and 7. In the second the
// ports give 1 + 1 + 1 and the ranges 2 + 0 + 1. In the last the ports give 2 + 1 + 1 and the
// ranges 1 + 0 + 1. The labels become test names, so they hold letters only.
INSTANTIATE_TEST_SUITE_P(
    JobCount, CountJobs,
    testing::Values(
        // Rule 1: 80 | 443 | 100..102 | 200..203; rule 2: 21; rule 7: 5000..5001 | 6000.
        CountCase{"SinglePortsOnly", "[global]\nrouter type=web\n[PF port page]\nsupport port=single\n", 13, 0},
        // Rule 1: 80,443 | 100-102 | 200-203; rule 2: 21; rule 7: 5000-5001 | 6000.
        CountCase{"PortListsAndOneRangePerJob",
                  "[global]\nrouter type=web\n[PF port page]\nsupport port=multi\n"
                  "[PF range page]\nsupport range=single\n",
                  3, 3},
        // Every rule in one job.
        CountCase{"EverythingInOneJob",
                  "[PF port page]\nsupport port=multi\nsupport range=multi\nsupport mix port and range=yes\n"
                  "token delimiter=;\nrange delimiter=:\n",
                  3, 0},
        // Rule 1: 80 | 443 | 100-102,200-203; rule 2: 21; rule 7: 5000-5001 | 6000.
        CountCase{"SinglePortsAndRangeLists",
                  "[global]\nrouter type=web\n[PF port page]\nsupport port=single\n"
                  "[PF range page]\nsupport range=multi\n",
                  4, 2}),
    [](const testing::TestParamInfo<CountCase> &p) { return std::string(p.param.label); });

// A router of this type takes no jobs from the rules, so the count is 0 and the log gives the
// reason. The value is recognised in mixed case.
TEST(JobCount, SkipsUpnpRouter) {
    Chain rules = Rules();
    WriteLocalRouter("[global]\nrouter type=UPnP\n[PF port page]\nsupport port=single\n");
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kRouter, nullptr), 0u);
    EXPECT_TRUE(tovutest::HasLog("this is upnp router, skip add section", LOG_ERR)) << tovutest::DumpLogs();

    // Only the description's first section says what kind of router it is.
    tovutest::ClearLogs();
    // The first section says web here, so the count is the same 13 as for single ports elsewhere.
    WriteLocalRouter("[global]\nrouter type=web\n[PF port page]\nsupport port=single\nrouter type=upnp\n");
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kRouter, nullptr), 13u);
    EXPECT_FALSE(tovutest::HasLog("upnp")) << tovutest::DumpLogs();
}

// These inputs are ordinary cases of nothing to do, so unlike a failed load they must give 0
// without an error line.
TEST(JobCount, NothingToCountGivesZero) {
    Chain rules = Rules();
    // Has to come before the settings are written, as it tests their absence.
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kRouter, nullptr), 0u);  // no gateway settings yet
    WriteLocalRouter("[PF port page]\nsupport port=single\n");
    EXPECT_EQ(TOVUPFCountJobNumber(nullptr, kRouter, nullptr), 0u);
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), nullptr, nullptr), 0u);
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), "", nullptr), 0u);
    // Covers all the calls above, because the log is not cleared in between.
    EXPECT_EQ(tovutest::CountLogs("", LOG_ERR), 0) << tovutest::DumpLogs();

    // The settings section must name the router byte for byte.
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), "192.168.1.10", nullptr), 0u);
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), "192.168.1.1 ", nullptr), 0u);
    EXPECT_EQ(tovutest::CountLogs("", LOG_ERR), 0) << tovutest::DumpLogs();
    // Shows that the setup does count for the exact name, so the zeros above come from the names
    // and not from unusable files.
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kRouter, nullptr), 13u);
}

// Here the settings do name the router but its files cannot be used, so the 0 comes with an error
// line.
TEST(JobCount, RouterDatabaseThatCannotBeLoadedGivesZero) {
    Chain rules = Rules();
    const struct {
        const char *label;
        const char *description;
        const char *script;
    } cases[] = {
        {"no script", "[PF port page]\nsupport port=single\n", nullptr},
        {"description without a section", "", kScript},
        {"no description", nullptr, kScript},
    };
    // A null entry means that the file is not written at all, while the empty description is a
    // file without content.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the files of the previous round; otherwise the last case would find the
        // description written by the one before.
        tovutest::ResetFixedPaths();
        tovutest::ClearLogs();
        WriteFile("/etc/portforward/router.conf", std::string("[") + kRouter + "]\nconn_type=http\n");
        if (c.description != nullptr) { WriteFile("/var/lib/portforward/router.des", c.description); }
        if (c.script != nullptr) { WriteFile("/var/lib/portforward/router.tov", c.script); }
        EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kRouter, nullptr), 0u);
        EXPECT_TRUE(tovutest::HasLog("get router desc or ops failed", LOG_ERR)) << tovutest::DumpLogs();
    }
}

TEST(JobCount, UsesTheSettingsOfThatRouter) {
    // The other router names a model that the database lacks; its count fails while this
    // router's, listed after it, still counts.
    WriteFile("/etc/portforward/router.conf", std::string("[") + kOther + "]\nbrand=none\nmodel=none\nversion=1\n[" +
                                                  kRouter + "]\nconn_type=http\n");
    // These local files serve the second section of the settings, which names no brand, model or
    // version.
    WriteFile("/var/lib/portforward/router.des", "[PF port page]\nsupport port=single\n");
    WriteFile("/var/lib/portforward/router.tov", kScript);
    Chain rules = Rules();
    // This router is counted first because the log is not cleared afterwards: the check for no
    // error must come before the count that causes one.
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kRouter, nullptr), 13u);
    EXPECT_FALSE(tovutest::HasLog("get router desc or ops failed")) << tovutest::DumpLogs();
    EXPECT_EQ(TOVUPFCountJobNumber(rules.get(), kOther, nullptr), 0u);
    EXPECT_TRUE(tovutest::HasLog("get router desc or ops failed", LOG_ERR)) << tovutest::DumpLogs();
}

}  // namespace
