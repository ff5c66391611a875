// Questions asked of a router description and the gateway settings.
#include <gtest/gtest.h>

#include <syslog.h>

#include <string>

#include <tovu/portforward.h>

#include "support/jobplan_nodes.h"
#include "support/syslog_capture.h"

using tovutest::BuildChain;
using tovutest::Chain;
using tovutest::DumpLogs;
using tovutest::HasLog;

namespace {

// Job names match as a whole and without regard to case, so "pf ADD port" finds its page while "PF
// add" and "PF add port 2" find none. Add and delete of one kind share a page, and login and
// logout both read "global".
TEST(RouterDescPage, PageOfEachJob) {
    const struct {
        const char *job;
        const char *page;
    } cases[] = {
        {"PF add port", "PF port page"},   {"pf ADD port", "PF port page"},     {"PF delete port", "PF port page"},
        {"PF add range", "PF range page"}, {"PF DELETE RANGE", "PF range page"}, {"login", "global"},
        {"LogOut", "global"},              {"PF add port 2", nullptr},          {"PF add", nullptr},
        {"", nullptr},                     {"upload", nullptr},
    };
    for (const auto &c : cases) {
        const char *page = TOVUPFGetDescPageByUrl(c.job);
        if (c.page == nullptr) {
            EXPECT_EQ(page, nullptr) << c.job;
        } else {
            EXPECT_STREQ(page, c.page) << c.job;
        }
    }
    // This has to come before the null call below. A job name that is unknown or empty gives null
    // silently and only a null pointer logs an error, so the order keeps the two cases apart.
    EXPECT_TRUE(tovutest::CapturedLogs().empty()) << DumpLogs();
    EXPECT_EQ(TOVUPFGetDescPageByUrl(nullptr), nullptr);
    EXPECT_TRUE(HasLog("Bad parameter", LOG_ERR));
}

// Each job looks up its own key in its own section: login reads "post login" and logout "post
// logout" in "global", while the port jobs read "submit post" on their page. The value counts as
// yes in any letter case. The range page here has no "submit post", so its jobs answer 0, as an
// unknown job does.
TEST(RouterDescPost, SectionAndKeyByJob) {
    Chain desc = BuildChain({
        {"router", {{"default user", "admin"}}},
        {"global", {{"post login", "yes"}, {"post logout", "YES"}}},
        {"PF port page", {{"submit post", "Yes"}}},
        {"PF range page", {{"add type", "all"}}},
    });
    // Near misses that must all give 0: "yes " with a trailing space is not yes, "submit post" in
    // "global" does not serve login, and "post login" on the port page does not override the "no"
    // in "global".
    Chain getOnly = BuildChain({
        {"global", {{"post login", "no"}, {"submit post", "yes"}}},
        {"PF port page", {{"submit post", "yes "}, {"post login", "yes"}}},
    });
    const struct {
        const char *job;
        int post;
        int getOnlyPost;
    } cases[] = {
        {"login", 1, 0},        {"logout", 1, 0},       {"PF add port", 1, 0},  {"pf delete PORT", 1, 0},
        {"PF add range", 0, 0}, {"PF delete range", 0, 0}, {"upload", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(TOVUPFblUsePost(c.job, desc.get()), c.post) << c.job;
        EXPECT_EQ(TOVUPFblUsePost(c.job, getOnly.get()), c.getOnlyPost) << c.job;
    }
    EXPECT_TRUE(tovutest::CapturedLogs().empty()) << DumpLogs();
    // Either null argument gives 0, the same answer as a plain no, but each one also logs an
    // error, hence the count of two below.
    EXPECT_EQ(TOVUPFblUsePost("login", nullptr), 0);
    EXPECT_EQ(TOVUPFblUsePost(nullptr, desc.get()), 0);
    EXPECT_EQ(tovutest::CountLogs("Bad parameter", LOG_ERR), 2) << DumpLogs();
}

// The answer is 0 only when the page's "add type" is exactly "all", in any letter case. An empty
// value, another word, "all " with a space, a missing page or a null argument all fall back to 1,
// one request per rule. The page name is matched without regard to case too, as "pf range page"
// shows.
TEST(RouterDescAddType, AllMeansOneRequestForEveryRule) {
    Chain desc = BuildChain({
        {"PF port page", {{"add type", ""}}},
        {"PF range page", {{"add type", "ALL"}}},
        {"one page", {{"add type", "one"}}},
        {"padded page", {{"add type", "all "}}},
    });
    const struct {
        const char *page;
        int perRule;
    } cases[] = {{"PF port page", 1}, {"pf range page", 0}, {"one page", 1}, {"padded page", 1}, {"missing", 1}};
    for (const auto &c : cases) { EXPECT_EQ(TOVUPFIsAddPerRule(desc.get(), c.page), c.perRule) << c.page; }
    EXPECT_EQ(TOVUPFIsAddPerRule(nullptr, "PF range page"), 1);
    EXPECT_EQ(TOVUPFIsAddPerRule(desc.get(), nullptr), 1);
    // Null arguments are part of this check: unlike TOVUPFblUsePost, this function takes them
    // without logging.
    EXPECT_TRUE(tovutest::CapturedLogs().empty()) << DumpLogs();
}

// The result is a sum of bits: 0x1 or 0x2 for single or multi ports, 0x10 or 0x20 for single or
// multi ranges, and 0x100 for mixing both. Page "f" has single, multi and yes, so 0x1 + 0x20 +
// 0x100 = 0x121. An unknown word such as "several" adds nothing and leaves the other keys' bits in
// place, so page "c" still gives 0x20.
TEST(RouterDescPortType, BitsOfWhatAPageTakes) {
    Chain desc = BuildChain({
        {"a", {{"support port", "multi"}, {"support range", "single"}}},
        {"b", {{"support mix port and range", "yes"}}},
        {"c", {{"support port", "several"}, {"support range", "MULTI"}}},
        {"d", {{"support port", "Single"}, {"support mix port and range", "YES"}}},
        {"e", {{"support port", ""}, {"support range", ""}, {"support mix port and range", "no"}}},
        {"f", {{"support port", "single"}, {"support range", "multi"}, {"support mix port and range", "yes"}}},
    });
    const struct {
        const char *page;
        unsigned expected;
    } cases[] = {{"a", 0x12}, {"b", 0x100}, {"c", 0x20}, {"d", 0x101}, {"e", 0}, {"f", 0x121}, {"missing", 0}};
    for (const auto &c : cases) { EXPECT_EQ(TOVUPFRouterPortTypeGet(desc.get(), c.page), c.expected) << c.page; }
    // Null arguments look the same as a page that supports nothing: 0 and no log line.
    EXPECT_EQ(TOVUPFRouterPortTypeGet(nullptr, "a"), 0u);
    EXPECT_EQ(TOVUPFRouterPortTypeGet(desc.get(), nullptr), 0u);
    EXPECT_TRUE(tovutest::CapturedLogs().empty()) << DumpLogs();
}

// Unlike the yes and all values above, this switch is case-sensitive: "On" and "on " both leave
// the default account in use. The "not-this" user in "global" proves that the defaults are not
// taken from that section.
TEST(RouterDescAccount, CustomAccountOnlyForExactlyOn) {
    Chain desc = BuildChain({
        {"router", {{"default user", "admin"}, {"default pass", "factory"}}},
        {"global", {{"default user", "not-this"}}},
    });
    const struct {
        const char *custom;  // value of use_custom_account, or null for none
        const char *user;
        const char *pass;
    } cases[] = {
        {"on", "me", "mine"}, {"On", "admin", "factory"}, {"on ", "admin", "factory"},
        {"off", "admin", "factory"}, {nullptr, "admin", "factory"},
    };
    for (const auto &c : cases) {
        // The custom user and pass are present in every case, so a result of admin and factory can
        // only come from the switch and not from missing values.
        tovutest::Keys keys{{"user", "me"}, {"pass", "mine"}};
        if (c.custom != nullptr) { keys.emplace_back("use_custom_account", c.custom); }
        Chain gateway = BuildChain({{"192.168.1.1", keys}});
        const char *user = nullptr;
        const char *pass = nullptr;
        ASSERT_EQ(TOVUPFRouterUserPassGet(gateway.get(), desc.get(), &user, &pass), 0);
        EXPECT_STREQ(user, c.user) << (c.custom != nullptr ? c.custom : "none");
        EXPECT_STREQ(pass, c.pass) << (c.custom != nullptr ? c.custom : "none");
    }
}

// The switch picks the account as a whole. With it on, a missing custom user comes back as null
// and is not filled from the description's "default user", so a caller must be ready for null in
// either string even when the call returns 0.
TEST(RouterDescAccount, AbsentKeysGiveNull) {
    Chain desc = BuildChain({{"PF port page", {{"default user", "portadmin"}}}, {"global", {{"default pass", "x"}}}});
    Chain custom = BuildChain({{"192.168.1.1", {{"use_custom_account", "on"}, {"pass", "mine"}}}});
    // Non-null starting values show that an absent key is stored as null and does not leave the
    // caller's old pointer in place.
    const char *user = "old";
    const char *pass = "old";
    ASSERT_EQ(TOVUPFRouterUserPassGet(custom.get(), desc.get(), &user, &pass), 0);
    EXPECT_EQ(user, nullptr);
    EXPECT_STREQ(pass, "mine");

    // The default account comes from the first section, whatever its name.
    Chain plain = BuildChain({{"192.168.1.1", {{"brand", "acme"}}}});
    // The first section here is "PF port page", which has no "default pass". The "x" in "global"
    // is not searched for, so pass becomes null.
    ASSERT_EQ(TOVUPFRouterUserPassGet(plain.get(), desc.get(), &user, &pass), 0);
    EXPECT_STREQ(user, "portadmin");
    EXPECT_EQ(pass, nullptr);

    // Strings handed out belong to the chains.
    EXPECT_EQ(user, tovu::Value(desc.get(), "default user"));
}

// A null in any of the four arguments returns -1 before either output is written, even when only
// one output pointer is null. None of these refusals is logged.
TEST(RouterDescAccount, RefusesNullsWithoutStoring) {
    Chain desc = BuildChain({{"router", {{"default user", "admin"}}}});
    Chain gateway = BuildChain({{"192.168.1.1", {{"brand", "acme"}}}});
    const char *user = "kept";
    const char *pass = "kept";
    EXPECT_EQ(TOVUPFRouterUserPassGet(nullptr, desc.get(), &user, &pass), -1);
    EXPECT_EQ(TOVUPFRouterUserPassGet(gateway.get(), nullptr, &user, &pass), -1);
    EXPECT_EQ(TOVUPFRouterUserPassGet(gateway.get(), desc.get(), nullptr, &pass), -1);
    EXPECT_EQ(TOVUPFRouterUserPassGet(gateway.get(), desc.get(), &user, nullptr), -1);
    EXPECT_STREQ(user, "kept");
    EXPECT_STREQ(pass, "kept");
    EXPECT_TRUE(tovutest::CapturedLogs().empty()) << DumpLogs();

    // A gateway node without a table uses the default account.
    HashNode *bare = TOVUPFHashNodeNew(nullptr, "192.168.1.1");
    ASSERT_NE(bare, nullptr);
    // The node is created with a table, which is freed here. The pointer must then be cleared, or
    // the call below would meet freed memory instead of a node without a table.
    TLIBCSzHashFree(bare->pHash);
    bare->pHash = nullptr;
    Chain bareGateway(bare);
    // Without a table there is no switch to read, so the default account applies. Its missing
    // password replaces "kept" with null, as this call succeeds.
    ASSERT_EQ(TOVUPFRouterUserPassGet(bareGateway.get(), desc.get(), &user, &pass), 0);
    EXPECT_STREQ(user, "admin");
    EXPECT_EQ(pass, nullptr);
}

}  // namespace
