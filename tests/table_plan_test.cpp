// Applying only what changed: where a model describes its table page and the removal of one
// entry, the road reads the router's table first and sends the difference; models that do not
// keep the whole sequence, request for request. Real curl against the simulated routers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/sim_router_process.h"
#include "support/syslog_capture.h"

namespace {

namespace fs = std::filesystem;
using tovutest::Lines;
using tovutest::ReadFile;
using tovutest::SimRouter;
using tovutest::SimRouterOptions;
using tovutest::WriteFile;

constexpr const char *kRouter = "127.0.0.1";
constexpr const char *kAppliance = "192.168.1.10";

constexpr const char *kRules =
    "[web]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=8080\nr_port=80\nprotocol name=tcp\n"
    "[remote]\nenabled=1\nr_ip=127.0.0.1\ns_port=22,443\nr_port=2222,8443\nprotocol name=tcp\n"
    "[torrent]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.30\ns_port=6881-6889\nr_port=16881-16889\n"
    "protocol name=all\n"
    "[desktop]\nenabled=0\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=3389\nr_port=3389\nprotocol name=tcp\n";

std::string Entry(const std::string &table, const std::string &id, const std::string &name, const std::string &port) {
    return R"({"table": ")" + table + R"(", "id": )" + id + R"(, "name": ")" + name +
           R"(", "proto": "tcp", "host": "192.168.1.99", "ext": [")" + port + R"("], "int": [")" + port +
           R"("], "enabled": true})";
}

struct Outcome {
    int rc = -1;
    std::string steps;
    std::string error;
    std::vector<std::string> rules;  // "name: status, change"
    int unchanged = -1, added = -1, removed = -1;
    bool fromTable = false;
};

const char *ChangeText(int change) {
    switch (change) {
    case TOVUPF_CHANGE_RESENT: return "resent";
    case TOVUPF_CHANGE_UNCHANGED: return "unchanged";
    case TOVUPF_CHANGE_ADDED: return "added";
    default: return "none";
    }
}

Outcome Apply(bool dryRun = false) {
    TOVUPFApplyOptions options = TOVUPF_APPLY_OPTIONS_INIT;
    options.szRouter = kRouter;
    options.szSrcIp = kAppliance;
    options.blDryRun = dryRun ? 1 : 0;
    FILE *lines = std::tmpfile();
    options.pSteps = lines;
    TOVUPFApplyReport *report = nullptr;
    Outcome run;
    run.rc = TOVUPFApplyRouter(&options, &report);
    if (report != nullptr) {
        run.error = report->szError;
        for (int i = 0; i < report->nRules; ++i) {
            const TOVUPFRuleReport *r = TOVUPFApplyReportRule(report, i);
            run.rules.push_back(std::string(r->szRule) + ": " + TOVUPFRuleStatusText(r->nStatus) + ", " +
                                ChangeText(r->nChange));
        }
        run.unchanged = report->nUnchanged;
        run.added = report->nAdded;
        run.removed = report->nRemoved;
        run.fromTable = report->blFromTable != 0;
    }
    TOVUPFApplyReportFree(report);
    std::rewind(lines);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, lines)) > 0;) { run.steps.append(buf, n); }
    std::fclose(lines);
    return run;
}

class TablePlan : public testing::Test {
protected:
    void SetUp() override {
        std::string problem = tovutest::InstallSampleDatabase();
        ASSERT_TRUE(problem.empty()) << problem;
        WriteFile(tovu::paths::kRuleConf, kRules);
    }

    // The router's settings: a model of the sample database, or the local router; with the
    // account the simulated routers take where the model gives no default password.
    void UseModel(const std::string &model, bool account = false) {
        std::string text = std::string("[") + kRouter + "]\n";
        if (!model.empty()) { text += "brand=samplenet\nmodel=" + model + "\nversion=1.0\n"; }
        text += "conn_type=http\nconn_port=8080\n";
        if (account) {
            char stored[4096] = {};
            ASSERT_NE(TLIBCCryptSzEncrypt("admin", stored, sizeof stored), 0);
            text += std::string("use_custom_account=on\nuser=admin\npass=") + stored + "\n";
        }
        WriteFile(tovu::paths::kRouterConf, text);
    }

    bool Start(const std::string &personality, const std::string &state = "", const std::string &misbehave = "",
               bool closeGaps = false) {
        SimRouterOptions options;
        options.personality = personality;
        options.state = state;
        options.misbehave = misbehave;
        options.closeGaps = closeGaps;
        return router_.Start(options);
    }

    // What the router got and how its table changed since the last call.
    std::vector<std::string> NewCalls() { return Since(router_.Calls(), &calls_); }
    std::vector<std::string> NewChanges() { return Since(router_.Changes(), &changes_); }

    SimRouter router_;

private:
    static std::vector<std::string> Since(const std::vector<std::string> &all, std::size_t *seen) {
        std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(*seen, all.size())), all.end());
        *seen = all.size();
        return fresh;
    }
    std::size_t calls_ = 0;
    std::size_t changes_ = 0;
};

std::string Rule(const std::string &name, const std::string &sport, const std::string &rport, const char *enabled = "1",
                 const char *proto = "tcp") {
    return "[" + name + "]\nenabled=" + enabled + "\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=" + sport +
           "\nr_port=" + rport + "\nprotocol name=" + proto + "\n";
}

const std::string kHandMade = Entry("port", "2", "hand", "21");

// ---------------------------------------------------------------- models planned by difference

// A model that reads its table and removes one entry at a time, on its router.
struct ByDifference {
    const char *name;
    const char *model;
    const char *personality;
    const char *table;                      // the router's name for the table of single ports
    const char *handId;                     // where the entry made by hand stands
    bool closeGaps;                         // the router must be told to move entries up
    std::vector<std::string> reapplyCalls;  // every request of a re-apply of unchanged rules
    std::vector<std::string> oneChange;     // the router's log of changes when the web rule's port changes
};

void PrintTo(const ByDifference &m, std::ostream *os) { *os << m.name; }

class FromTable : public TablePlan, public testing::WithParamInterface<ByDifference> {
protected:
    void SetUp() override {
        TablePlan::SetUp();
        UseModel(GetParam().model, true);
    }
    std::string HandMade(const char *id = nullptr) const {
        return Entry(GetParam().table, id != nullptr ? id : GetParam().handId, "hand", "21");
    }
};

TEST_P(FromTable, AReapplyOfUnchangedRulesSendsOnlyTheLoginTheTableReadAndTheLogout) {
    ASSERT_TRUE(Start(GetParam().personality, "{\"entries\": [" + HandMade() + "]}"));
    Outcome first = Apply();
    ASSERT_EQ(first.rc, TOVUPF_APPLY_OK) << first.steps << first.error;
    EXPECT_EQ(first.rules, (std::vector<std::string>{"web: applied, added", "remote: applied, added",
                                                     "torrent: applied, added"}));
    NewCalls();
    NewChanges();

    Outcome again = Apply();

    EXPECT_EQ(again.rc, TOVUPF_APPLY_OK) << again.steps << again.error;
    std::vector<std::string> calls = NewCalls();
    // The session router's tokens are new each time.
    for (std::string &c : calls) { c = std::regex_replace(c, std::regex("(ltoken|csrf)=[0-9a-f]+"), "$1=*"); }
    EXPECT_EQ(calls, GetParam().reapplyCalls);
    EXPECT_TRUE(NewChanges().empty());
    EXPECT_EQ(again.rules, (std::vector<std::string>{"web: applied, unchanged", "remote: applied, unchanged",
                                                     "torrent: applied, unchanged"}));
    EXPECT_TRUE(again.fromTable);
    EXPECT_EQ(again.unchanged, 3);
    EXPECT_EQ(again.added, 0);
    EXPECT_EQ(again.removed, 0);
}

// One rule's outside port changes: its old entry goes and its new one comes; the router's own log
// shows nothing else changed, the entry made by hand included, and its table holds the rest as it
// did (by value: on a table whose entries move up, their places change).
TEST_P(FromTable, OneChangedRuleIsOneRemovalAndOneAdd) {
    ASSERT_TRUE(Start(GetParam().personality, "{\"entries\": [" + HandMade() + "]}"));
    ASSERT_EQ(Apply().rc, TOVUPF_APPLY_OK);
    auto byValue = [](std::vector<std::string> table) {
        for (std::string &e : table) { e.erase(e.find(' '), e.find(' ', e.find(' ') + 1) - e.find(' ')); }
        std::sort(table.begin(), table.end());
        return table;
    };
    std::vector<std::string> before = router_.Table();
    NewChanges();
    std::string rules = kRules;
    rules.replace(rules.find("r_port=80\n"), 10, "r_port=81\n");
    WriteFile(tovu::paths::kRuleConf, rules);

    Outcome run = Apply();

    EXPECT_EQ(run.rc, TOVUPF_APPLY_OK) << run.steps << run.error;
    EXPECT_EQ(NewChanges(), GetParam().oneChange);
    EXPECT_EQ(run.rules, (std::vector<std::string>{"web: applied, added", "remote: applied, unchanged",
                                                   "torrent: applied, unchanged"}));
    EXPECT_EQ(run.removed, 1);
    std::vector<std::string> after = byValue(router_.Table());
    before = byValue(before);
    const std::string table = GetParam().table;
    std::replace(before.begin(), before.end(), table + " tcp 192.168.1.20 80 8080 on", table + " tcp 192.168.1.20 81 8080 on");
    std::sort(before.begin(), before.end());
    EXPECT_EQ(after, before);
}

// A router whose entries are positions: removing one moves the later ones up. Removals go from
// the last position down, so each still names the entry it was planned for, and the read-back
// finds the rule that stays where it moved to.
TEST_P(FromTable, RemovalsOnATableThatClosesItsGapsGoFromTheLastPositionDown) {
    const std::string table = GetParam().table;
    WriteFile(tovu::paths::kRuleConf, Rule("a", "1001", "1001") + Rule("b", "1002", "1002") + Rule("c", "1003", "1003"));
    ASSERT_TRUE(Start(GetParam().personality, "{\"entries\": [" + HandMade("1") + "]}", "", GetParam().closeGaps));
    ASSERT_EQ(Apply().rc, TOVUPF_APPLY_OK);
    ASSERT_EQ(router_.Table().size(), 4u);
    NewChanges();
    WriteFile(tovu::paths::kRuleConf, Rule("a", "1001", "1001", "0") + Rule("b", "1002", "1002", "0") +
                                          Rule("c", "1003", "1003"));

    Outcome run = Apply();

    EXPECT_EQ(run.rc, TOVUPF_APPLY_OK) << run.steps << run.error;
    EXPECT_EQ(NewChanges(), (std::vector<std::string>{"del " + table + " 3 tovu1 tcp 192.168.1.20 1002 1002",
                                                      "del " + table + " 2 tovu0 tcp 192.168.1.20 1001 1001"}));
    EXPECT_EQ(router_.Table(), (std::vector<std::string>{table + " 1 tcp 192.168.1.99 21 21 on",
                                                         table + " 2 tcp 192.168.1.20 1003 1003 on"}));
    EXPECT_EQ(run.rules, (std::vector<std::string>{"c: applied, unchanged"}));
}

INSTANTIATE_TEST_SUITE_P(Models, FromTable, testing::Values(
    // Entries in fixed slots (moved up only when the router is told to); the login, its check,
    // the status page the outside address is read from, the table, the logout.
    ByDifference{"Basic100", "basic100", "a", "port", "2", true,
                 {"GET /index.htm 200 ", "GET /status.htm 200 ", "GET /status.htm 200 ", "GET /fw_table.htm 200 ",
                  "GET /logout.cgi 200 "},
                 // The new entry goes into the slot the removal freed.
                 {"del port 1 tovu0 tcp 192.168.1.20 80 8080", "add port 1 tovu4 tcp 192.168.1.20 81 8080"}},
    // Entries by place, moving up after a delete; the login page, the login, its check, the table,
    // the logout.
    ByDifference{"Session400", "session400", "d", "nat", "1", false,
                 {"GET /login.html 200 ", "POST /login.cgi 302 ltoken=*&user=admin&pw=admin", "GET /status.html 200 ",
                  "GET /nat.html 200 ", "GET /logout.cgi 200 "},
                 // The entries after the removed one move up; the new one goes at the end.
                 {"del nat 2 tovu0 tcp 192.168.1.20 80 8080", "add nat 13 tovu12 tcp 192.168.1.20 81 8080"}}),
    [](const testing::TestParamInfo<ByDifference> &p) { return std::string(p.param.name); });

// A table the road cannot read, or a page that is not the table, changes nothing: never a blind
// clear, never an add into an entry it could not see.
TEST_F(TablePlan, AnUnreadableTableChangesNothing) {
    UseModel("basic100");
    for (const char *mode : {"table-error", "table-login"}) {
        ASSERT_TRUE(Start("a", "{\"entries\": [" + kHandMade + "]}", mode));
        NewCalls();

        Outcome run = Apply();

        EXPECT_EQ(run.rc, TOVUPF_APPLY_FAILED) << mode;
        EXPECT_NE(run.error.find("reading the forwarding table of 127.0.0.1 failed: "), std::string::npos) << run.error;
        EXPECT_NE(run.error.find("; nothing was changed"), std::string::npos) << run.error;
        EXPECT_EQ(NewCalls(), (std::vector<std::string>{"GET /index.htm 200 ", "GET /status.htm 200 ",
                                                        "GET /status.htm 200 ",
                                                        std::string("GET /fw_table.htm ") + mode + " ",
                                                        "GET /logout.cgi 200 "}))
            << mode;
        EXPECT_TRUE(NewChanges().empty()) << mode;
        EXPECT_EQ(run.rules, (std::vector<std::string>{"web: not sent, none", "remote: not sent, none",
                                                       "torrent: not sent, none"}));
        router_.Stop();
    }
}

// Adds go only to entries the table shows free; too few, and nothing is changed.
TEST_F(TablePlan, NoAddGoesToAnEntryTheTableShowsTaken) {
    UseModel("basic100");
    std::string taken;
    for (int id = 1; id <= 7; ++id) { taken += (id > 1 ? ", " : "") + Entry("port", std::to_string(id), "hand", std::to_string(20 + id)); }
    ASSERT_TRUE(Start("a", "{\"entries\": [" + taken + "]}"));
    WriteFile(tovu::paths::kRuleConf, Rule("x", "1001", "1001") + Rule("y", "1002", "1002"));

    Outcome full = Apply();

    EXPECT_EQ(full.rc, TOVUPF_APPLY_FAILED);
    EXPECT_NE(full.error.find("the PF port page of router 127.0.0.1 has 1 free entry, the rules need 2 more; nothing "
                              "was changed"), std::string::npos) << full.error;
    EXPECT_TRUE(NewChanges().empty());

    WriteFile(tovu::paths::kRuleConf, Rule("x", "1001", "1001") + Rule("y", "1002", "1002", "0"));
    Outcome fits = Apply();
    EXPECT_EQ(fits.rc, TOVUPF_APPLY_OK) << fits.steps << fits.error;
    EXPECT_EQ(NewChanges(), (std::vector<std::string>{"add port 8 tovu0 tcp 192.168.1.20 1001 1001"}));
}

// What a run would send is found from the table; the dry run itself changes nothing.
TEST_F(TablePlan, ADryRunShowsTheDifferenceAndChangesNothing) {
    UseModel("basic100");
    ASSERT_TRUE(Start("a", "{\"entries\": [" + kHandMade + "]}"));
    ASSERT_EQ(Apply().rc, TOVUPF_APPLY_OK);
    NewChanges();
    std::string rules = kRules;
    rules.replace(rules.find("r_port=80\n"), 10, "r_port=81\n");
    WriteFile(tovu::paths::kRuleConf, rules);

    Outcome dry = Apply(true);

    EXPECT_EQ(dry.rc, TOVUPF_APPLY_OK) << dry.steps << dry.error;
    EXPECT_NE(dry.steps.find("would send for PF delete port entry: GET http://127.0.0.1:8080/fw_port_del.cgi?id=1\n"),
              std::string::npos) << dry.steps;
    EXPECT_NE(dry.steps.find("would send for PF add port: GET http://127.0.0.1:8080/fw_port_set.cgi?id=1&"),
              std::string::npos) << dry.steps;
    EXPECT_EQ(dry.steps.find("would send for PF add range"), std::string::npos) << dry.steps;
    EXPECT_TRUE(NewChanges().empty());
    EXPECT_EQ(dry.rules, (std::vector<std::string>{"web: not sent, added", "remote: applied, unchanged",
                                                   "torrent: applied, unchanged"}));
    EXPECT_EQ(dry.removed, 1);
}

// ---------------------------------------------------------------- a batched page: as a whole

// The page takes the whole table in one request: sent once when anything changed, not at all
// when nothing did.
TEST_F(TablePlan, ABatchedTableIsSentOnlyWhenItChanged) {
    UseModel("batch300");
    ASSERT_TRUE(Start("c"));
    ASSERT_EQ(Apply().rc, TOVUPF_APPLY_OK);
    NewCalls();
    NewChanges();

    Outcome same = Apply();

    EXPECT_EQ(same.rc, TOVUPF_APPLY_OK) << same.steps << same.error;
    EXPECT_EQ(NewCalls(), (std::vector<std::string>{"GET /index.html 401 ", "GET /index.html 200 ",
                                                    "GET /status.html 401 ", "GET /status.html 200 ",
                                                    "GET /forward.html 401 ", "GET /forward.html 200 ",
                                                    "GET /logout.cgi 401 ", "GET /logout.cgi 200 "}));
    EXPECT_EQ(same.rules, (std::vector<std::string>{"web: applied, unchanged", "remote: applied, unchanged",
                                                    "torrent: applied, unchanged"}));

    std::string rules = kRules;
    rules.replace(rules.find("r_port=80\n"), 10, "r_port=81\n");
    WriteFile(tovu::paths::kRuleConf, rules);
    Outcome changed = Apply();

    EXPECT_EQ(changed.rc, TOVUPF_APPLY_OK) << changed.steps << changed.error;
    int applies = 0, commits = 0;
    for (const std::string &c : NewCalls()) {
        applies += c.rfind("POST /apply.cgi 200 ", 0) == 0 ? 1 : 0;
        commits += c.rfind("POST /commit.cgi 200 ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(applies, 2);  // the clear and the whole table
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(changed.rules, (std::vector<std::string>{"web: applied, resent", "remote: applied, resent",
                                                       "torrent: applied, resent"}));
}

// ---------------------------------------------------------------- models that do not describe it

struct Unplanned {
    const char *name;
    const char *personality;
    const char *model;  // "" for the local router
    std::string state;
    std::vector<std::string> calls;  // every request, with its parameters, as the router got them
    const char *entry = nullptr;     // the model's table entry in its older form, which reads no table
};

void PrintTo(const Unplanned &u, std::ostream *os) { *os << u.name; }

class WholeSequence : public TablePlan, public testing::WithParamInterface<Unplanned> {};

// The request log of each such model, as the road sent it before it could read a table: every
// entry slot cleared, every rule added again, the table read back.
TEST_P(WholeSequence, SendsEveryRequestItAlwaysSent) {
    const Unplanned &u = GetParam();
    if (std::string(u.model).empty()) {
        fs::copy_file(TOVU_SOURCE_DIR "/data/localrouter/router.des", "/var/lib/portforward/router.des");
        fs::copy_file(TOVU_SOURCE_DIR "/data/localrouter/router.tov", "/var/lib/portforward/router.tov");
    }
    if (u.entry != nullptr) {
        const std::string from = TOVU_SOURCE_DIR "/data/routerdb/samplenet/" + std::string(u.model) + "/1.0/router.des";
        std::string desc = std::regex_replace(ReadFile(from), std::regex("\ntable entry=[^\n]*"),
                                              std::string("\ntable entry=") + u.entry);
        tovutest::WriteEnciphered(tovutest::ModelDir("samplenet", u.model, "1.0") + "/router.des", desc);
    }
    UseModel(u.model);
    ASSERT_TRUE(Start(u.personality, u.state));

    Outcome run = Apply();

    EXPECT_EQ(run.rc, TOVUPF_APPLY_OK) << run.steps << run.error;
    std::vector<std::string> calls = router_.Calls();
    // The form router's keys are new each time; everything else is as it always was.
    for (std::string &c : calls) { c = std::regex_replace(c, std::regex("(token|digest|formkey)=[0-9a-f]+"), "$1=*"); }
    std::string all;
    for (const std::string &c : calls) { all += "\"" + c + "\",\n"; }
    EXPECT_EQ(calls, u.calls) << all;
}

INSTANTIATE_TEST_SUITE_P(Models, WholeSequence, testing::Values(
    Unplanned{"LocalRouter", "a", "", "{\"entries\": [" + Entry("port", "1", "hand", "21") + "]}", {
        "GET /login.cgi 200 user=admin&pass=admin", "GET /status.htm 200 ",
        "GET /fw_port_del.cgi 200 id=1", "GET /fw_port_del.cgi 200 id=2", "GET /fw_port_del.cgi 200 id=3",
        "GET /fw_port_del.cgi 200 id=4", "GET /fw_port_del.cgi 200 id=5", "GET /fw_port_del.cgi 200 id=6",
        "GET /fw_port_del.cgi 200 id=7", "GET /fw_port_del.cgi 200 id=8",
        "GET /fw_range_del.cgi 200 id=1", "GET /fw_range_del.cgi 200 id=2", "GET /fw_range_del.cgi 200 id=3",
        "GET /fw_range_del.cgi 200 id=4",
        "GET /fw_port_set.cgi 200 id=1&name=tovu0&ext=80&int=8080&host=192.168.1.20&proto=TCP&on=1",
        "GET /fw_port_set.cgi 200 id=2&name=tovu1&ext=2222&int=22&host=192.168.1.10&proto=TCP&on=1",
        "GET /fw_port_set.cgi 200 id=3&name=tovu2&ext=8443&int=443&host=192.168.1.10&proto=TCP&on=1",
        "GET /fw_range_set.cgi 200 id=1&name=tovu3&ext_start=16881&ext_end=16889&int_start=6881&host=192.168.1.30"
        "&proto=BOTH&on=1",
        "GET /fw_table.htm 200 ", "GET /logout.cgi 200 "}},
    Unplanned{"Form200", "b", "form200", "{\"entries\": [" + Entry("rules", "null", "hand", "21") + "]}", {
        "GET /login.html 200 ", "POST /login.cgi 200 username=admin&token=*&digest=*", "GET /status.html 200 ",
        "GET /portfwd.html 200 ", "POST /portfwd.cgi 200 action=delall&formkey=*",
        "GET /portfwd.html 200 ",
        "POST /portfwd.cgi 200 action=add&formkey=*&name=tovu0&ext=80&int=8080&host=192.168.1.20&proto=tcp",
        "GET /portfwd.html 200 ",
        "POST /portfwd.cgi 200 action=add&formkey=*&name=tovu1&ext=2222%3B8443&int=22%3B443&host=192.168.1.10"
        "&proto=tcp",
        "GET /portfwd.html 200 ",
        "POST /portfwd.cgi 200 action=add&formkey=*&name=tovu2&ext=16881%3A16889&int=6881%3A6889"
        "&host=192.168.1.30&proto=both",
        "GET /portfwd.html 200 ", "POST /logout.cgi 200 action=logout"}},
    Unplanned{"Batch300", "c", "batch300", "{\"entries\": [" + Entry("rules", "1", "hand", "21") + "]}", {
        "GET /index.html 401 ", "GET /index.html 200 ", "GET /status.html 401 ", "GET /status.html 200 ",
        "POST /apply.cgi 401 ", "POST /apply.cgi 200 page=forward&action=clear", "POST /apply.cgi 401 ",
        "POST /apply.cgi 200 page=forward&name1=tovu0&name2=tovu1&name3=tovu2&name4=tovu3&name5=&name6="
        "&ext_start1=80&ext_start2=2222&ext_start3=8443&ext_start4=16881&ext_start5=0&ext_start6=0"
        "&ext_end1=80&ext_end2=2222&ext_end3=8443&ext_end4=16889&ext_end5=0&ext_end6=0"
        "&int1=8080&int2=22&int3=443&int4=6881&int5=0&int6=0&ip1=192.168.1.20&ip2=192.168.1.10"
        "&ip3=192.168.1.10&ip4=192.168.1.30&ip5=0.0.0.0&ip6=0.0.0.0&proto1=1&proto2=1&proto3=1&proto4=3"
        "&proto5=1&proto6=1&en1=on&en2=on&en3=on&en4=on&en5=off&en6=off",
        "POST /commit.cgi 401 ", "POST /commit.cgi 200 page=forward", "GET /forward.html 401 ",
        "GET /forward.html 200 ", "GET /logout.cgi 401 ", "GET /logout.cgi 200 "},
              "<td>${proto}</td><td>${src_ip}</td><td>${rport_start}</td><td>${rport_end}</td><td>${sport_start}</td></tr>"}),
    [](const testing::TestParamInfo<Unplanned> &p) { return std::string(p.param.name); });

}  // namespace
