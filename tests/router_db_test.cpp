// Loading a router's description and operation script for a gateway, script sections, and the
// download base.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <tovu/portforward.h>

#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/syslog_capture.h"

using namespace tovutest;

namespace {

// Of the four sections, [empty] has no key, so a load should give a chain of three nodes. Tests
// write this text enciphered for a model and in the clear for the local router.
const char kDesc[] =
    "[router]\n"
    "router type=web\n"
    "default user=admin\n"
    "\n"
    "[empty]\n"
    "\n"
    "[global]\n"
    "post login=yes\n"
    "[PF port page]\n"
    "max rule=8\n";

// "[login]" and "[LOGIN]" differ in case alone, so a lookup that ignores case has two candidates.
// The blank line inside [login] counts as content, which makes that section three lines long: the
// address, an empty string and tovu_sleep(1).
const char kScript[] =
    "[login]\n"
    "http://${router_ip}/login?user=${user}\n"
    "\n"
    "tovu_sleep(1)\n"
    "[PF add port]\n"
    "http://${router_ip}/add?port=${sport}\n"
    "[LOGIN]\n"
    "second\n";

// Neither the section name nor the step text occurs in kDesc or kScript, so a result shows by its
// content which pair of files was loaded.
const char kLocalDesc[] = "[local]\nrouter type=web\n";
const char kLocalScript[] = "[login]\nlocal-login\n";

// Follows pNext in chain order and copies the names, so the result stays usable after the chain is
// freed. A null head gives an empty vector.
std::vector<std::string> NodeNames(const HashNode *head) {
    std::vector<std::string> names;
    for (; head != nullptr; head = head->pNext) { names.emplace_back(head->szName); }
    return names;
}

std::vector<std::string> NodeNames(const ListNode *head) {
    std::vector<std::string> names;
    for (; head != nullptr; head = head->pNext) { names.emplace_back(head->szName); }
    return names;
}

// Reads one node and does not follow pNext. A null node, a node without a list and a section
// without lines all give an empty vector, so a test that must tell them apart has to check the
// node itself.
std::vector<std::string> Lines(const ListNode *node) {
    std::vector<std::string> lines;
    for (int i = 0; node != nullptr && node->pList != nullptr && i < node->pList->nItem; ++i) {
        lines.emplace_back(TLIBCSzListGet(node->pList, i));
    }
    return lines;
}

// Goes through WriteEnciphered, while InstallLocal below writes plain text. The defaults let tests
// that only care which directory is chosen leave the contents out.
void InstallModel(const std::string &brand, const std::string &model, const std::string &version,
                  const std::string &desc = kDesc, const std::string &script = kScript) {
    std::string dir = ModelDir(brand, model, version);
    WriteEnciphered(dir + "/router.des", desc);
    WriteEnciphered(dir + "/router.tov", script);
}

void InstallLocal() {
    WriteFile("/var/lib/portforward/router.des", kLocalDesc);
    WriteFile("/var/lib/portforward/router.tov", kLocalScript);
}

// Owns what one load hands back, so a failing ASSERT that leaves the test early still frees both
// chains. After a failed load the members are null, and the destructor passes those nulls on to
// both free functions.
struct Loaded {
    HashNode *desc = nullptr;
    ListNode *script = nullptr;
    int rc = 0;
    // Declaring the deleted copy constructor suppresses the implicit default one, so it has to be
    // asked for. Copying is off because two copies would free the same chains twice.
    Loaded() = default;
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    ~Loaded() {
        TOVUPFConfFree(desc);
        TOVURouterScriptFree(script);
    }
};

// Pass a fresh Loaded: a second load into the same object would replace pointers that nobody has
// freed yet. That is why tests declare one per load, even inside a loop.
void Load(const HashNode *gateway, Loaded *out) {
    out->rc = TOVUPFRouterDBLoadDescAndOpsByIp(gateway, &out->desc, &out->script);
}

// Sets the three keys that together select a model directory; LocalCase below shows what happens
// when one is absent. The caller frees the node with TOVUPFConfFree.
HashNode *FullGateway(const std::string &brand, const std::string &model, const std::string &version) {
    return MakeGateway("192.168.1.1", {{"brand", brand}, {"model", model}, {"version", version}});
}

}  // namespace

// Both a model and the local router are installed, so picking the wrong one would load
// successfully and show up as the section "local" instead of the three model sections.
TEST(RouterDbLoad, ModelFilesAreDecipheredAndKeepTheirOrder) {
    InstallModel("Acme", "R1", "1.0");
    InstallLocal();
    HashNode *gateway = FullGateway("Acme", "R1", "1.0");

    // A single preset could not tell an untouched flag from one written with that same value, so
    // the load runs with 0 and with 1.
    for (int preset : {0, 1}) {
        SCOPED_TRACE(preset);
        gRouterVar.blLocalRouter = preset;
        Loaded got;
        Load(gateway, &got);
        ASSERT_EQ(got.rc, 0) << DumpLogs();
        // A model load never touches the flag, in either direction.
        EXPECT_EQ(gRouterVar.blLocalRouter, preset);

        // The keyless section is left out; the first kept one answers the default account.
        EXPECT_EQ(NodeNames(got.desc), (std::vector<std::string>{"router", "global", "PF port page"}));
        EXPECT_STREQ(TLIBCSzHashGetValue(got.desc->pHash, "default user"), "admin");
        EXPECT_STREQ(TOVUPFConfGetValueByKey(got.desc, "pf port PAGE", "max rule"), "8");

        EXPECT_EQ(NodeNames(got.script), (std::vector<std::string>{"login", "PF add port", "LOGIN"}));
        // Only the first login section is read here: the line "second" from [LOGIN] is not merged
        // in, and the blank line keeps its place in the middle.
        EXPECT_EQ(Lines(got.script),
                  (std::vector<std::string>{"http://${router_ip}/login?user=${user}", "", "tovu_sleep(1)"}));

        // Any case finds a section, and the first of two with one name wins.
        EXPECT_EQ(RouterDBOpsGetSection(got.script, "Login"), got.script);
        // The comparison is by address. The lookup returns a node inside the chain, not a copy, so
        // it must not be freed on its own and is gone once the script is freed.
        EXPECT_EQ(RouterDBOpsGetSection(got.script, "pf ADD port"), got.script->pNext);
        EXPECT_EQ(RouterDBOpsGetSection(got.script, "logout"), nullptr);
        EXPECT_EQ(RouterDBOpsGetSection(got.script, nullptr), nullptr);
        EXPECT_EQ(RouterDBOpsGetSection(nullptr, "login"), nullptr);
    }
    // Both passes of the loop use the same gateway, and Loaded does not own it, so it is freed
    // here once.
    TOVUPFConfFree(gateway);
}

struct LocalCase {
    const char *what;
    const char *sectionName;
    std::vector<std::pair<std::string, std::string>> keys;
    bool noTable;
    // Expected blLocalRouter after a load that starts with the flag at 0.
    int flagAfter;
};
// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const LocalCase &c, std::ostream *os) { *os << c.what; }

class RouterDbLocal : public testing::TestWithParam<LocalCase> {};

// The local pair is chosen in two ways that differ in the flag. A named gateway whose table lacks
// brand, model or version sets it to 1; a gateway with no section name or no table loads the same
// files and leaves it at 0.
TEST_P(RouterDbLocal, IncompleteSettingsLoadTheLocalRouterInTheClear) {
    const LocalCase &c = GetParam();
    // A complete model beside the local router shows which one was chosen.
    InstallModel("Acme", "R1", "1.0");
    InstallLocal();
    HashNode *gateway = MakeGateway(c.sectionName, c.keys);
    if (c.noTable) {
        // The pointer must be cleared after the free, or the load and the later TOVUPFConfFree
        // would both work on a table that is already gone.
        TLIBCSzHashFree(gateway->pHash);
        gateway->pHash = nullptr;
    }
    // The flag is global, so a value left by another load would hide whether this one wrote it.
    gRouterVar.blLocalRouter = 0;

    Loaded got;
    Load(gateway, &got);
    ASSERT_EQ(got.rc, 0) << DumpLogs();
    EXPECT_EQ(NodeNames(got.desc), std::vector<std::string>{"local"});
    EXPECT_EQ(Lines(got.script), std::vector<std::string>{"local-login"});
    EXPECT_EQ(gRouterVar.blLocalRouter, c.flagAfter);
    TOVUPFConfFree(gateway);
}

// The first three cases each leave out exactly one key. The lambda turns the case name into the
// test suffix, so names must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, RouterDbLocal,
    testing::Values(LocalCase{"NoVersion", "192.168.1.1", {{"brand", "Acme"}, {"model", "R1"}}, false, 1},
                    LocalCase{"NoBrand", "192.168.1.1", {{"model", "R1"}, {"version", "1.0"}}, false, 1},
                    LocalCase{"NoModel", "192.168.1.1", {{"brand", "Acme"}, {"version", "1.0"}}, false, 1},
                    LocalCase{"EmptySectionName", "", {{"brand", "Acme"}, {"model", "R1"}, {"version", "1.0"}},
                              false, 0},
                    LocalCase{"NoTable", "192.168.1.1", {}, true, 0}),
    [](const testing::TestParamInfo<LocalCase> &p) { return std::string(p.param.what); });

// Settings that are present but must not become path parts. For "AllDotDot",
// /var/lib/portforward/routerdb followed by three ".." climbs through portforward and lib to /var,
// which is what wouldReach holds.
struct BadComponent {
    const char *what;
    const char *brand;
    const char *model;
    const char *version;
    const char *wouldReach;  // directory the unchecked path would name
};
void PrintTo(const BadComponent &c, std::ostream *os) { *os << c.what; }

class RouterDbBadComponent : public testing::TestWithParam<BadComponent> {};

// Readable files are planted where each value would lead; inotify shows none of them is even
// opened, so nothing outside a model version directory can be read through the settings.
TEST_P(RouterDbBadComponent, IsRefusedWithoutOpeningAnything) {
    const BadComponent &c = GetParam();
    std::string target = c.wouldReach;
    // The planted pair is well formed, so a loader that followed the path would succeed. Without
    // it, -1 could simply mean that no file was there.
    WriteEnciphered(target + "/router.des", kDesc);
    WriteEnciphered(target + "/router.tov", kScript);
    // IN_NONBLOCK makes the read below fail at once when nothing was opened; a blocking descriptor
    // would hang the test in exactly the good case.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the files are written, so their own creation queues no events. It
    // covers entries directly in the target directory, not in deeper ones.
    ASSERT_GE(inotify_add_watch(watch, target.c_str(), IN_OPEN | IN_CREATE), 0);

    HashNode *gateway = FullGateway(c.brand, c.model, c.version);
    Loaded got;
    Load(gateway, &got);
    TOVUPFConfFree(gateway);

    // A bad value is an error, unlike an absent key: the loader does not fall back to the local
    // router here.
    EXPECT_EQ(got.rc, -1);
    EXPECT_EQ(got.desc, nullptr);
    EXPECT_EQ(got.script, nullptr);
    EXPECT_TRUE(HasLog("Bad parameter", LOG_ERR)) << DumpLogs();
    EXPECT_TRUE(HasLog("load router desc failed", LOG_ERR)) << DumpLogs();
    // The buffer must hold at least one event with its file name. If it were too small, read would
    // fail with EINVAL and look like an empty queue.
    char events[4096];
    ssize_t n = read(watch, events, sizeof events);
    EXPECT_LT(n, 0) << "a file in " << target << " was opened";
    close(watch);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RouterDbBadComponent,
    testing::Values(
        BadComponent{"AllDotDot", "..", "..", "..", "/var"},
        BadComponent{"VersionDotDot", "Acme", "R1", "..", "/var/lib/portforward/routerdb/Acme"},
        BadComponent{"VersionDot", "Acme", "R1", ".", "/var/lib/portforward/routerdb/Acme/R1"},
        BadComponent{"VersionEmpty", "Acme", "R1", "", "/var/lib/portforward/routerdb/Acme/R1"},
        BadComponent{"BrandEmpty", "", "R1", "1.0", "/var/lib/portforward/routerdb/R1/1.0"},
        BadComponent{"BrandWithSlashes", "../../../..", "etc", "pf", "/etc/pf"},
        BadComponent{"VersionWithSlashInside", "Acme", "R1", "1.0/../../R2/1.0", "/var/lib/portforward/routerdb/Acme/R2/1.0"}),
    [](const testing::TestParamInfo<BadComponent> &p) { return std::string(p.param.what); });

// The return code and descLoaded are separate because a load can succeed with a null description.
// A null log means that no message is checked.
struct Corrupt {
    const char *what;
    const char *desc;    // null: no file
    const char *script;  // null: no file
    int rc;
    bool descLoaded;
    const char *log;
};
void PrintTo(const Corrupt &c, std::ostream *os) { *os << c.what; }

class RouterDbCorrupt : public testing::TestWithParam<std::tuple<Corrupt, bool>> {};

// "ScriptMissing" has a good description file and still expects a null description: when the
// script fails, what was already read is not handed out.
TEST_P(RouterDbCorrupt, GivesTheFailureAndLeavesNoHalfLoad) {
    const auto &[c, local] = GetParam();
    std::string dir = local ? "/var/lib/portforward" : ModelDir("Acme", "R1", "1.0");
    // The directory exists even when a case leaves a file out, so the failure comes from the
    // missing file and not from a missing path.
    std::filesystem::create_directories(dir);
    auto put = [&](const char *file, const char *content) {
        if (content == nullptr) { return; }
        if (local) {
            WriteFile(dir + "/" + file, content);
        } else {
            WriteEnciphered(dir + "/" + file, content);
        }
    };
    put("router.des", c.desc);
    put("router.tov", c.script);
    // Leaving out the version is what sends the local half of the cases to the local directory.
    HashNode *gateway = local ? MakeGateway("192.168.1.1", {{"brand", "Acme"}, {"model", "R1"}})
                              : FullGateway("Acme", "R1", "1.0");
    Loaded got;
    Load(gateway, &got);
    TOVUPFConfFree(gateway);

    EXPECT_EQ(got.rc, c.rc) << DumpLogs();
    EXPECT_EQ(got.desc != nullptr, c.descLoaded);
    // A script comes back exactly when the call succeeds, so callers may rely on it after 0. The
    // description gives no such promise.
    EXPECT_EQ(got.script != nullptr, c.rc == 0);
    if (c.log != nullptr) { EXPECT_TRUE(HasLog(c.log, LOG_ERR)) << DumpLogs(); }
}

// Nine cases run in both places, which makes 18 tests. A script needs at least one section to
// load. In "DescriptionWithoutKeys" the text is cut before "=", so [global] ends up without a key
// and is left out like [empty] in kDesc.
INSTANTIATE_TEST_SUITE_P(
    Files, RouterDbCorrupt,
    testing::Combine(
        testing::Values(
            Corrupt{"DescriptionMissing", nullptr, kScript, -1, false, "load router desc failed"},
            Corrupt{"ScriptMissing", kDesc, nullptr, -1, false, "load router ops failed"},
            Corrupt{"ScriptEmpty", kDesc, "", -1, false, "Failed to TLIBCFileEnumSection"},
            Corrupt{"ScriptWithoutHeader", kDesc, "http://x/login\nmore text\n", -1, false, "load router ops failed"},
            Corrupt{"ScriptCutInHeader", kDesc, "[logi", -1, false, "load router ops failed"},
            Corrupt{"ScriptBinary", kDesc, "\x01\x02\xff\xfe\x80 garbage\x7f", -1, false, "load router ops failed"},
            // A description without any section is no failure: callers test for null.
            Corrupt{"DescriptionCutInHeader", "[glob", kScript, 0, false, nullptr},
            Corrupt{"DescriptionWithoutKeys", "[global]\npost lo", kScript, 0, false, nullptr},
            Corrupt{"DescriptionBinary", "\x01\x02\xff\xfe\x80 garbage", kScript, 0, false, nullptr}),
        testing::Bool()),
    [](const testing::TestParamInfo<std::tuple<Corrupt, bool>> &p) {
        // The suffix keeps the names unique, since each case appears once for the model and once
        // for the local router.
        return std::string(std::get<0>(p.param).what) + (std::get<1>(p.param) ? "_Local" : "_Model");
    });

namespace {

// Root reads any file; without these two capabilities mode 0 really means unreadable.
bool DropFileReadOverride() {
    // A pid of 0 addresses the calling thread. Version 3 of this interface spreads the capability
    // bits over two 32-bit words, so data must have two elements.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) { return false; }
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        // Picks the word by cap / 32 and the bit by cap % 32: CAP_DAC_OVERRIDE is 1, so bit 1 of
        // word 0 is cleared. Other capabilities keep the values just read by capget.
        data[cap / 32].effective &= ~(1u << (cap % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

class RouterDbUnreadable : public testing::TestWithParam<std::tuple<const char *, bool>> {};

TEST_P(RouterDbUnreadable, FailsAsAWhole) {
    const auto &[file, local] = GetParam();
    std::string dir = local ? "/var/lib/portforward" : ModelDir("Acme", "R1", "1.0");
    if (local) {
        InstallLocal();
    } else {
        InstallModel("Acme", "R1", "1.0");
    }
    std::string path = dir + "/" + file;
    // The file stays in place with its good content, so permission is the sole reason for the load
    // to fail.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    HashNode *gateway = local ? MakeGateway("192.168.1.1", {{"brand", "Acme"}, {"model", "R1"}})
                              : FullGateway("Acme", "R1", "1.0");
    // The statement runs in a child process, so the lost capabilities do not affect later tests.
    // Exit code 2 means the file was still readable and nothing was proved, 1 means a wrong
    // result, 0 a pass. AT_EACCESS asks with the effective rights, the ones just reduced.
    EXPECT_EXIT(
        {
            if (!DropFileReadOverride() || faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0) { _exit(2); }
            Loaded got;
            Load(gateway, &got);
            bool ok = got.rc == -1 && got.desc == nullptr && got.script == nullptr &&
                      HasLog(std::string(file) == "router.des" ? "load router desc failed" : "load router ops failed",
                             LOG_ERR);
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    TOVUPFConfFree(gateway);
}

INSTANTIATE_TEST_SUITE_P(Files, RouterDbUnreadable,
                         testing::Combine(testing::Values("router.des", "router.tov"), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<const char *, bool>> &p) {
                             // Building a std::string makes this compare the text; two plain
                             // character pointers would compare addresses.
                             std::string name = std::get<0>(p.param) == std::string("router.des") ? "Description"
                                                                                                     : "Script";
                             return name + (std::get<1>(p.param) ? "_Local" : "_Model");
                         });

TEST(RouterDbLoad, BadArgumentsAreRefused) {
    HashNode *gateway = FullGateway("Acme", "R1", "1.0");
    HashNode *desc = nullptr;
    ListNode *script = nullptr;
    EXPECT_EQ(TOVUPFRouterDBLoadDescAndOpsByIp(nullptr, &desc, &script), -1);
    EXPECT_EQ(TOVUPFRouterDBLoadDescAndOpsByIp(gateway, nullptr, &script), -1);
    EXPECT_EQ(TOVUPFRouterDBLoadDescAndOpsByIp(gateway, &desc, nullptr), -1);
    // Three calls, three messages: the count also catches a refusal that stays silent or logs
    // twice.
    EXPECT_EQ(CountLogs("Bad parameter", LOG_ERR), 3) << DumpLogs();
    TOVUPFConfFree(gateway);
}

TEST(RouterDbLoad, ScriptFileFailuresLeaveTheVariableAlone) {
    WriteFile("/tmp/empty.tov", "");
    // An address that is neither null nor a real node shows that a failed call stores nothing, not
    // even null. It is compared and never followed.
    auto *sentinel = reinterpret_cast<ListNode *>(0x1);
    struct Case {
        const char *path;
        ListNode **out;
        const char *log;
    };
    ListNode *script = sentinel;
    for (const Case &c : {Case{nullptr, &script, "bad parameter"},
                          Case{"/tmp/empty.tov", nullptr, "bad parameter"},
                          Case{"/tmp/missing.tov", &script, "Failed to TLIBCFileEnumSection /tmp/missing.tov"},
                          Case{"/tmp/empty.tov", &script, "Failed to TLIBCFileEnumSection /tmp/empty.tov"}}) {
        // The first two cases expect the same text, so without clearing, the message of the first
        // would satisfy the second.
        ClearLogs();
        EXPECT_EQ(RouterDBLoad(c.path, c.out, 0), -1);
        EXPECT_TRUE(HasLog(c.log, LOG_ERR)) << DumpLogs();
        EXPECT_EQ(script, sentinel);
    }

    // The carriage return after a header is dropped with the bracket, giving the name "a", but on
    // a content line it stays part of the text. Section b has no lines and is still kept, unlike a
    // description section without keys.
    WriteFile("/tmp/ok.tov", "[a]\r\nline with CR\r\n[b]\n");
    ASSERT_EQ(RouterDBLoad("/tmp/ok.tov", &script, 0), 0);
    EXPECT_EQ(NodeNames(script), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Lines(script), std::vector<std::string>{"line with CR\r"});
    EXPECT_EQ(Lines(script->pNext), std::vector<std::string>{});
    TOVURouterScriptFree(script);
}

TEST(RouterDbPath, SettingOrBuiltInDefault) {
    // The two literals are joined by the compiler, so TOVU_DEFAULT_DB_HOST must be defined as a
    // quoted string.
    const std::string builtIn = TOVU_DEFAULT_DB_HOST "/routerdb";
    SetDefaultsValue("routerdbpath", "10.0.0.5:8080/db");
    EXPECT_EQ(GetRouterDBPath(), std::string("10.0.0.5:8080/db"));
    // The built-in default comes back as soon as the setting goes, whatever an earlier call found.
    SetDefaultsValue("routerdbpath", "");
    EXPECT_EQ(GetRouterDBPath(), builtIn);
    // Setting the value again first means that removing the key really changes the answer back.
    // Removing the whole file afterwards must give the same default as removing the key.
    SetDefaultsValue("routerdbpath", "10.0.0.5:8080/db");
    EXPECT_EQ(GetRouterDBPath(), std::string("10.0.0.5:8080/db"));
    RemoveDefaultsKey("routerdbpath");
    EXPECT_EQ(GetRouterDBPath(), builtIn);
    std::remove("/etc.defaults/tovuinfo.conf");
    EXPECT_EQ(GetRouterDBPath(), builtIn);
    EXPECT_EQ(CountLogs(""), 0) << DumpLogs();
}
