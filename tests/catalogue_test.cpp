// The catalogue of supported routers built from the installed database tree.
#include <syslog.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/syslog_capture.h"

using namespace tovutest;

namespace {

const std::string kRoot = tovu::paths::kDbRoot;

void CompleteVersion(const std::string &modelDir, const std::string &version) {
    WriteFile(modelDir + "/" + version + "/router.des", "x");
    WriteFile(modelDir + "/" + version + "/router.tov", "x");
}

std::vector<std::string> Items(const SzList *list) {
    std::vector<std::string> items;
    for (int i = 0; i < list->nItem; ++i) { items.emplace_back(TLIBCSzListGet(list, i)); }
    return items;
}

}  // namespace

// One tree with every shape a model directory can take; the expected list is the whole rule set.
TEST(Catalogue, ListsEveryModelShapeSorted) {
    // Default version complete, plus another version: the model itself and the other one.
    std::string m = kRoot + "/Acme/M";
    WriteFile(m + "/generic", "version=1.0\n");
    CompleteVersion(m, "1.0");
    std::filesystem::create_directories(m + "/2.0");
    WriteFile(m + "/readme", "stray files are listed too");
    // Default version lacking its script: neither the model nor that version.
    std::string p = kRoot + "/Acme/P";
    WriteFile(p + "/generic", "version=1.0\n");
    WriteFile(p + "/1.0/router.des", "x");
    std::filesystem::create_directories(p + "/2.0");
    // No generic file: versions only.
    std::string n = kRoot + "/Bolt/N";
    CompleteVersion(n, "b1");
    CompleteVersion(n, "a1");
    // A generic file without "version": nothing for it, versions listed.
    std::string q = kRoot + "/Bolt/Q";
    WriteFile(q + "/generic", "other=1\n");
    CompleteVersion(q, "v1");
    // A default version that is not one path component never makes the model entry.
    std::string s = kRoot + "/Bolt/S";
    WriteFile(s + "/generic", "version=../N/a1\n");
    // A plain file among the models is passed over; one in the root is pushed, uncounted.
    WriteFile(kRoot + "/Acme/notes.txt", "x");
    WriteFile(kRoot + "/notes", "x");

    PSZLIST list = nullptr;
    int count = RouterDBList(&list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(Items(list), (std::vector<std::string>{"Acme: M", "Acme: M(2.0)", "Acme: M(readme)", "Acme: P(2.0)", "Bolt: N(a1)", "Bolt: N(b1)", "Bolt: Q(v1)",
                                                     "notes"}));
    EXPECT_EQ(count, 7);
    EXPECT_EQ(CountLogs(""), 0) << DumpLogs();
    TLIBCSzListFree(list);
}

TEST(Catalogue, NothingToListHandsNothingOver) {
    auto *sentinel = reinterpret_cast<PSZLIST>(0x1);
    struct Case {
        const char *what;
        void (*prepare)();
        const char *log;
    };
    for (const Case &c : {
             Case{"root missing", [] {}, "scandir fail"},
             Case{"root of plain files", [] { WriteFile(kRoot + "/notes", "x"); }, nullptr},
             Case{"generic only, incomplete",
                  [] {
                      WriteFile(kRoot + "/A/M/generic", "version=1.0\n");
                      WriteFile(kRoot + "/A/M/1.0/router.des", "x");
                  },
                  nullptr},
         }) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("/var/lib/portforward");
        ClearLogs();
        c.prepare();
        PSZLIST list = sentinel;
        EXPECT_EQ(RouterDBList(&list), 0);
        EXPECT_EQ(list, sentinel);
        if (c.log != nullptr) {
            EXPECT_TRUE(HasLog(c.log, LOG_ERR)) << DumpLogs();
        } else {
            EXPECT_EQ(CountLogs(""), 0) << DumpLogs();
        }
    }
    EXPECT_EQ(RouterDBList(nullptr), -1);
    EXPECT_TRUE(HasLog("Bad parameter", LOG_ERR));
}
