// NAT-PMP and PCP answers checked in full against a router that lies: a cut, stale or odd answer
// is never taken for a grant (nor for an address), and lifetime 0 is a mapping the router does not
// hold. The router of the tests' own sits on 127.0.0.1, which stands in for the gateway here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "portmap/portmap.h"
#include "support/files.h"
#include "support/hostile_igd.h"
#include "support/hostile_portmap.h"
#include "support/routerdb_files.h"
#include "support/syslog_capture.h"

namespace {

using tovu::Cause;
using tovu::Failure;
using tovu::portmap::Granted;
using tovu::portmap::Mapping;
using tovutest::HostileAnswers;

constexpr const char *kRouter = "127.0.0.1";
constexpr int kDeadlineMs = 300;

enum class Ask { NatpmpMap, NatpmpAddress, PcpMap, PcpAnnounce };

struct Case {
    const char *name;
    Ask ask;
    HostileAnswers answers;
    Cause cause;        // kNone when granted
    const char *error;  // part of the error, or "" when granted
};

HostileAnswers Cut(std::size_t n) {
    HostileAnswers a;
    a.cutTo = n;
    return a;
}

const Case kCases[] = {
    {"NatpmpMapWhole", Ask::NatpmpMap, {}, Cause::kNone, ""},
    {"NatpmpMapCutTo12", Ask::NatpmpMap, Cut(12), Cause::kBadAnswer, "12 bytes where 16 belong"},
    {"NatpmpMapCutTo8", Ask::NatpmpMap, Cut(8), Cause::kBadAnswer, "8 bytes where 16 belong"},
    {"NatpmpMapCutTo4", Ask::NatpmpMap, Cut(4), Cause::kBadAnswer, "4 bytes where 16 belong"},
    {"NatpmpMapCutTo1", Ask::NatpmpMap, Cut(1), Cause::kBadAnswer, "cut to 1 bytes"},
    {"NatpmpMapLifetimeZero", Ask::NatpmpMap, {.lifetimeZero = true}, Cause::kRefused, "lifetime 0"},
    {"NatpmpMapOtherVersion", Ask::NatpmpMap, {.version = 1}, Cause::kBadAnswer, "version 1"},
    {"NatpmpMapSilent", Ask::NatpmpMap, {.silent = true}, Cause::kTimedOut, "no answer"},
    {"NatpmpAddressWhole", Ask::NatpmpAddress, {}, Cause::kNone, ""},
    {"NatpmpAddressCutTo8", Ask::NatpmpAddress, Cut(8), Cause::kBadAnswer, "8 bytes where 12 belong"},
    {"NatpmpAddressCutTo4", Ask::NatpmpAddress, Cut(4), Cause::kBadAnswer, "4 bytes where 12 belong"},
    {"PcpMapWhole", Ask::PcpMap, {}, Cause::kNone, ""},
    {"PcpMapCutTo56", Ask::PcpMap, Cut(56), Cause::kBadAnswer, "56 bytes"},
    {"PcpMapCutTo12", Ask::PcpMap, Cut(12), Cause::kBadAnswer, "12 bytes"},
    {"PcpMapCutTo8", Ask::PcpMap, Cut(8), Cause::kBadAnswer, "8 bytes"},
    {"PcpMapCutTo4", Ask::PcpMap, Cut(4), Cause::kBadAnswer, "4 bytes"},
    {"PcpMapLifetimeZero", Ask::PcpMap, {.lifetimeZero = true}, Cause::kRefused, "lifetime 0"},
    {"PcpMapIpv6ForIpv4", Ask::PcpMap, {.wrongFamily = true}, Cause::kBadAnswer, "not IPv4"},
    {"PcpMapOtherVersion", Ask::PcpMap, {.version = 1}, Cause::kBadAnswer, "version 1"},
    {"PcpAnnounceCutTo12", Ask::PcpAnnounce, Cut(12), Cause::kBadAnswer, "12 bytes"},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class HostileAnswer : public testing::TestWithParam<Case> {};

TEST_P(HostileAnswer, IsTakenOnlyWhenWholeAndRight) {
    const Case &c = GetParam();
    tovutest::HostilePortmap router;
    ASSERT_TRUE(router.Start(c.answers));
    Granted g;
    Failure error;
    std::string nonce;
    bool ok = false;
    auto start = std::chrono::steady_clock::now();
    switch (c.ask) {
    case Ask::NatpmpMap:
        ok = tovu::portmap::NatpmpMap(kRouter, "tcp", 8080, 18080, 3600, kDeadlineMs, &g, &error);
        break;
    case Ask::NatpmpAddress: ok = tovu::portmap::NatpmpAddress(kRouter, kDeadlineMs, &g, &error); break;
    case Ask::PcpMap:
        ok = tovu::portmap::PcpMap(kRouter, kRouter, "tcp", 8080, 18080, 3600, &nonce, kDeadlineMs, &g, &error);
        break;
    case Ask::PcpAnnounce: ok = tovu::portmap::PcpAnnounce(kRouter, kDeadlineMs, &g, &error); break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDeadlineMs + 200));
    EXPECT_EQ(error.cause, c.cause) << error.text;
    EXPECT_EQ(ok, c.cause == Cause::kNone) << error.text;
    if (!ok) {
        EXPECT_NE(error.text.find(c.error), std::string::npos) << error.text;
        return;
    }
    if (c.ask == Ask::NatpmpAddress) {
        EXPECT_EQ(g.externalIp, "11.0.0.1");
    } else if (c.ask != Ask::PcpAnnounce) {
        EXPECT_EQ(g.external, 18080);
        EXPECT_EQ(g.lifetime, 3600);
    }
    EXPECT_GE(g.epoch, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Router, HostileAnswer, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

// A removal counts only when the answer says the mapping is gone.
TEST(HostileRemoval, IsDoneOnlyWhenTheRouterAnswersLifetimeZero) {
    tovutest::HostilePortmap router;
    ASSERT_TRUE(router.Start({}));
    Granted g;
    Failure error;
    std::string nonce = "00112233445566778899aabb";
    EXPECT_TRUE(tovu::portmap::NatpmpMap(kRouter, "udp", 8080, 0, 0, kDeadlineMs, &g, &error)) << error.text;
    EXPECT_TRUE(tovu::portmap::PcpMap(kRouter, kRouter, "udp", 8080, 0, 0, &nonce, kDeadlineMs, &g, &error)) << error.text;
    ASSERT_EQ(router.Requests().size(), 2u);
    EXPECT_EQ(router.Requests()[1].nonce, "00112233445566778899aabb");
}

}  // namespace

namespace {

// The hostile IGD of the tests, its name written with terminal escapes.
class HostileIgdAnswers : public testing::Test {
protected:
    // Serves with args beside the escaped name; false when it did not start.
    bool Serve(std::vector<std::string> args) {
        args.insert(args.end(), {"--name", "Gate\x1b]0;owned\x07way"});
        igd_ = std::make_unique<tovutest::HostileIgd>(args);
        tovutest::WriteFile("/etc/portforward/router.conf",
                            std::string("[") + kRouter + "]\nmethod=upnp\nupnp_url=" + igd_->Url() + "\n");
        return igd_->Ready();
    }
    std::unique_ptr<tovutest::HostileIgd> igd_;
};

// Garbage in a 200: no mapping is read out of it, and the error says what the router answered.
TEST_F(HostileIgdAnswers, GarbageAnswersNameNoMapping) {
    ASSERT_TRUE(Serve({"--garbage", "<html>\x1b[2J all fine <NewInternalClient>\x1b]0;x\x07</NewInternalClient></html>"}));
    HashNode *router = TOVUPFHashNodeNew(nullptr, kRouter);
    ASSERT_NE(router, nullptr);
    TLIBCSzHashSetValue(&router->pHash, "upnp_url", igd_->Url().c_str());
    tovu::portmap::Igd igd;
    tovu::portmap::Settings settings;
    Failure error;
    ASSERT_TRUE(igd.Open(router, settings, &error)) << error.text;
    TOVUPFConfFree(router);
    // A 200 that names no address tells none.
    EXPECT_FALSE(igd.Info().externalAnswered) << igd.Info().externalIp;
    tovu::portmap::Mapping m;
    EXPECT_LT(igd.Get("tcp", 18080, &m), 0);
    EXPECT_EQ(igd.LastError().cause, Cause::kBadAnswer);
    EXPECT_NE(igd.LastError().text.find("names no mapping"), std::string::npos) << igd.LastError().text;
    EXPECT_EQ(igd.LastError().text.find('\x1b'), std::string::npos) << igd.LastError().text;
    std::vector<tovu::portmap::Mapping> listed;
    EXPECT_FALSE(igd.List(&listed, &error));
    EXPECT_NE(error.text.find("not a UPnP answer"), std::string::npos) << error.text;

    // On the apply road: the run stops saying so (not "no public address": the router said
    // none), never "held by :0".
    std::string out;
    tovutest::WriteFile("/etc/portforward/rule.conf", "[web]\nenabled=1\nr_ip=127.0.0.1\ns_port=8080\nr_port=18080\n"
                                                      "protocol name=tcp\n");
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "apply", kRouter, "--src-ip", kRouter}, &out), 1) << out;
    EXPECT_NE(out.find("is not a UPnP answer"), std::string::npos) << out;
    EXPECT_EQ(out.find("held by :0"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// What the IGD says of itself (its name, its external address) is shown escaped.
TEST_F(HostileIgdAnswers, ItsNamesAndAddressAreShownEscaped) {
    ASSERT_TRUE(Serve({"--external", "\x1b[2J6.6"}));
    std::string out;
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "router", "detect", kRouter}, &out), 0) << out;
    EXPECT_NE(out.find("UPnP IGD: Gate ]0;owned way"), std::string::npos) << out;  // blanked where it is read
    EXPECT_NE(out.find("external address \\x1b[2J6.6"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

}  // namespace

namespace {

// The same lying router on the apply road: nothing it answers wrongly is reported applied or
// recorded as granted, an epoch that never moves is not taken for a restart, and leases of a
// second get neither a renewal nor a log line every second.
class HostileRoad : public testing::Test {
protected:
    void SetUp() override {
        tovutest::SetDefaultsValue("portmap_natpmp_timeout_ms", std::to_string(kDeadlineMs));
        tovutest::SetDefaultsValue("portmap_pcp_timeout_ms", std::to_string(kDeadlineMs));
    }
    int Apply(const std::string &method, const std::string &rules, TOVUPFApplyReport **report) {
        tovutest::WriteFile("/etc/portforward/router.conf", std::string("[") + kRouter + "]\nmethod=" + method + "\n");
        tovutest::WriteFile("/etc/portforward/rule.conf", rules);
        TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
        options.szRouter = kRouter;
        options.szSrcIp = kRouter;
        return TOVUPFApplyRouter(&options, report);
    }
    static std::vector<Mapping> Records() {
        std::vector<Mapping> all;
        EXPECT_TRUE(tovu::portmap::LoadState(&all));
        return all;
    }
    tovutest::HostilePortmap router_;
};

constexpr const char *kWeb = "[web]\nenabled=1\nr_ip=127.0.0.1\ns_port=8080\nr_port=18080\nprotocol name=tcp\n";

TEST_F(HostileRoad, AWrongAnswerIsNeverAppliedNorRecordedAsGranted) {
    struct Lie {
        const char *name, *method;
        HostileAnswers answers;
        int status;
        const char *reason;
        bool recordedAsking;  // the router may hold it: kept for the next run to finish or undo
    };
    const Lie lies[] = {
        {"NAT-PMP cut to 12", "natpmp", Cut(12), TOVUPF_RULE_NOT_CONFIRMED, "12 bytes where 16 belong", true},
        {"NAT-PMP cut to 8", "natpmp", Cut(8), TOVUPF_RULE_NOT_CONFIRMED, "8 bytes where 16 belong", true},
        {"NAT-PMP cut to 4", "natpmp", Cut(4), TOVUPF_RULE_NOT_CONFIRMED, "4 bytes where 16 belong", true},
        {"NAT-PMP lifetime 0", "natpmp", {.lifetimeZero = true}, TOVUPF_RULE_REFUSED, "lifetime 0", false},
        {"PCP cut to 12", "pcp", Cut(12), TOVUPF_RULE_NOT_CONFIRMED, "12 bytes", true},
        {"PCP lifetime 0", "pcp", {.lifetimeZero = true}, TOVUPF_RULE_REFUSED, "lifetime 0", false},
        {"PCP IPv6 address", "pcp", {.wrongFamily = true}, TOVUPF_RULE_NOT_CONFIRMED, "not IPv4", true},
    };
    ASSERT_TRUE(router_.Start({}));
    for (const Lie &lie : lies) {
        SCOPED_TRACE(lie.name);
        unlink(tovu::paths::kPortmapState);
        // The address (NAT-PMP) and the announce (PCP) come whole: only the mapping's answer lies.
        HostileAnswers answers = lie.answers;
        answers.onlyMappings = true;
        router_.Set(answers);
        TOVUPFApplyReport *report = nullptr;
        (void)Apply(lie.method, kWeb, &report);
        ASSERT_NE(report, nullptr);
        EXPECT_NE(report->nResult, TOVUPF_APPLY_OK);
        ASSERT_EQ(report->nRules, 1);
        const TOVUPFRuleReport *rule = TOVUPFApplyReportRule(report, 0);
        EXPECT_EQ(rule->nStatus, lie.status) << rule->szReason;
        std::string why = std::string(rule->szReason) + " | " + report->szError;
        EXPECT_NE(why.find(lie.reason), std::string::npos) << why;
        TOVUPFApplyReportFree(report);
        std::vector<Mapping> records = Records();
        EXPECT_EQ(records.size(), lie.recordedAsking ? 1u : 0u);
        for (const Mapping &m : records) {
            EXPECT_EQ(m.phase, tovu::portmap::Phase::Asking);
            EXPECT_EQ(m.external, 18080);
            EXPECT_GE(m.lifetime, 0);
        }
    }
}

// The requests to map (not remove) internal.
int MapRequests(tovutest::HostilePortmap &router, int internal) {
    int n = 0;
    for (const tovutest::HostileRequest &r : router.Requests()) { n += r.op != 0 && r.lifetime > 0 && r.internal == internal; }
    return n;
}

int RemoveRequests(tovutest::HostilePortmap &router, int internal) {
    int n = 0;
    for (const tovutest::HostileRequest &r : router.Requests()) { n += r.op != 0 && r.lifetime == 0 && r.internal == internal; }
    return n;
}

// A router whose epoch stays 0 is not taken as restarted: the stale mapping's removal is sent and
// its record goes, and keep does not apply again and again.
TEST_F(HostileRoad, AnEpochThatNeverMovesIsNoRestart) {
    ASSERT_TRUE(router_.Start({.stuckEpoch = true}));
    // keep asks the router whether it restarted at each round: by the epoch, and for PCP by
    // renewing one of ours, whose answer carries it.
    tovutest::SetDefaultsValue("portmap_check_seconds", "1");
    for (const char *method : {"natpmp", "pcp"}) {
        SCOPED_TRACE(method);
        unlink(tovu::paths::kPortmapState);
        const int removals = RemoveRequests(router_, 8080);
        TOVUPFApplyReport *report = nullptr;
        ASSERT_EQ(Apply(method, kWeb, &report), TOVUPF_APPLY_OK) << report->szError;
        TOVUPFApplyReportFree(report);
        sleep(3);  // time enough for an epoch of 0 to be far behind
        std::string changed = std::regex_replace(std::string(kWeb), std::regex("8080"), "8081");
        ASSERT_EQ(Apply(method, changed, &report), TOVUPF_APPLY_OK) << report->szError;
        TOVUPFApplyReportFree(report);
        EXPECT_EQ(RemoveRequests(router_, 8080) - removals, 1) << "the old mapping's removal";
        std::vector<Mapping> records = Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].internal, 8081);
        for (int round = 0; round < 2; ++round) {
            int next = 0;
            EXPECT_EQ(TOVUPFMappingsRenew(kRouter, &next), 0);
            sleep(1);
        }
        EXPECT_FALSE(tovutest::HasLog("restart")) << tovutest::DumpLogs();
    }
}

// Leases of a second: said once at the apply, renewed at most every floor, and a renewal is
// logged only when it changed something.
TEST_F(HostileRoad, ShortLeasesGetNoRenewalNorLogLineEverySecond) {
    ASSERT_TRUE(router_.Start({.leaseCap = 1}));
    TOVUPFApplyReport *report = nullptr;
    ASSERT_EQ(Apply("natpmp", kWeb, &report), TOVUPF_APPLY_OK) << report->szError;
    TOVUPFApplyReportFree(report);
    EXPECT_EQ(tovutest::CountLogs("granted for 1 s only: it lapses between renewals"), 1) << tovutest::DumpLogs();
    int next = 0;
    for (int i = 0; i < 3; ++i) {
        usleep(400 * 1000);
        EXPECT_EQ(TOVUPFMappingsRenew(kRouter, &next), 0);
        EXPECT_GE(next, 25);  // the floor's 30 s from the grant
    }
    EXPECT_EQ(MapRequests(router_, 8080), 1) << "no renewal within the floor";

    tovutest::SetDefaultsValue("portmap_renew_floor_seconds", "1");
    sleep(1);
    EXPECT_EQ(TOVUPFMappingsRenew(kRouter, &next), 0);
    EXPECT_EQ(MapRequests(router_, 8080), 2);
    router_.Set({.leaseCap = 2});
    for (int i = 0; i < 3; ++i) {
        sleep(1);
        EXPECT_EQ(TOVUPFMappingsRenew(kRouter, &next), 0);
    }
    EXPECT_GE(MapRequests(router_, 8080), 4);
    EXPECT_EQ(tovutest::CountLogs("renewed"), 1) << tovutest::DumpLogs();
    EXPECT_TRUE(tovutest::HasLog("renewed 18080/tcp for 2 s (was 1 s)")) << tovutest::DumpLogs();
}

}  // namespace

namespace {

// A FIFO (or a link to /dev/zero) planted at our record: the apply refuses at once, says why,
// and sends nothing; the plant stays for a person to look at.
TEST_F(HostileRoad, APlantedRecordStopsTheApplyAtOnce) {
    ASSERT_TRUE(router_.Start({}));
    mkdir(tovu::paths::kDbDir, 0755);
    ASSERT_EQ(mkfifo(tovu::paths::kPortmapState, 0644), 0);
    auto start = std::chrono::steady_clock::now();
    TOVUPFApplyReport *report = nullptr;
    EXPECT_EQ(Apply("natpmp", kWeb, &report), TOVUPF_APPLY_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_NE(report, nullptr);
    EXPECT_NE(std::string(report->szError).find("is not a plain file"), std::string::npos) << report->szError;
    TOVUPFApplyReportFree(report);
    EXPECT_TRUE(router_.Requests().empty());
    struct stat st {};
    ASSERT_EQ(lstat(tovu::paths::kPortmapState, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
