// The road's records as compiled callers see them: a program built against an older header (a
// field less at the end of each growing record) keeps working, and one built against a newer
// header is read as far as this library knows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "portmap/portmap.h"
#include "support/files.h"
#include "support/routerdb_files.h"
#include "support/sim_router_process.h"

namespace {

using tovutest::WriteFile;

constexpr const char *kPassword = "Sesame-7f3e";
constexpr const char *kWebRouter = "127.0.0.1";
constexpr const char *kNatpmpRouter = "127.0.0.2";
constexpr const char *kSilentRouter = "127.0.0.3";

class Records : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(tovutest::InstallSampleDatabase(), "");
        for (const char *key : {"portmap_upnp_timeout_ms", "portmap_discover_ms", "portmap_natpmp_timeout_ms",
                                "portmap_pcp_timeout_ms", "portmap_web_timeout_ms"}) {
            tovutest::SetDefaultsValue(key, "100");
        }
        char stored[4096] = {};
        ASSERT_NE(TLIBCCryptSzEncrypt(kPassword, stored, sizeof stored), 0);
        WriteFile("/etc/portforward/router.conf",
                  std::string("[") + kWebRouter + "]\nbrand=samplenet\nmodel=basic100\nversion=1.0\nconn_type=http\n"
                      "conn_port=8080\nuse_custom_account=on\nuser=admin\npass=" + stored + "\n[" + kNatpmpRouter +
                      "]\nmethod=natpmp\n[" + kSilentRouter + "]\nmethod=auto\n");
        WriteFile("/etc/portforward/rule.conf",
                  "[web]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.20\ns_port=8080\nr_port=80\nprotocol name=tcp\n"
                  "[torrent]\nenabled=1\nr_ip=127.0.0.1\ns_ip=192.168.1.30\ns_port=6881-6889\nr_port=16881-16889\n"
                  "protocol name=all\n");
        tovutest::SimRouterOptions options;
        options.personality = "a";
        options.password = kPassword;
        ASSERT_TRUE(router_.Start(options));
    }

    tovutest::SimRouter router_;
};

TEST_F(Records, ACallerBuiltAgainstAnOlderHeaderKeepsWorking) {
    // What NAT-PMP granted earlier, as our record keeps it: the list is read from there.
    std::vector<tovu::portmap::Mapping> granted(2);
    for (std::size_t i = 0; i < granted.size(); ++i) {
        tovu::portmap::Mapping &m = granted[i];
        m.router = kNatpmpRouter;
        m.method = "natpmp";
        m.proto = i == 0 ? "tcp" : "udp";
        m.external = 18080 + static_cast<int>(i);
        m.internal = 8080 + static_cast<int>(i);
        m.host = "192.168.1.10";
        m.lifetime = 3600;
        m.expires = time(nullptr) + 3600;
        m.rule = i == 0 ? "web" : "games";
    }
    ASSERT_TRUE(tovu::portmap::SaveState(kNatpmpRouter, granted));

    std::string out;
    int rc = tovutest::Run({TOVU_OLDER_CALLER, kWebRouter, kNatpmpRouter, kSilentRouter}, &out);

    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("older caller: ok"), std::string::npos) << out;
    EXPECT_EQ(router_.Table().size(), 2u);
}

TEST_F(Records, ACallerBuiltAgainstANewerHeaderIsReadAsFarAsThisLibraryKnows) {
    // Options with fields this library does not know of yet, after the ones it does.
    struct {
        TOVUPFApplyOptions known;
        unsigned char newer[32];
    } options;
    std::memset(&options, 0, sizeof options);
    options.known = TOVUPF_APPLY_OPTIONS_INIT;
    options.known.nSize = sizeof options;
    options.known.szRouter = kWebRouter;
    options.known.blDryRun = 1;
    std::vector<int> kinds;
    options.known.pStepUser = &kinds;
    options.known.pfnStep = [](const TOVUPFStep *step, void *user) {
        static_cast<std::vector<int> *>(user)->push_back(step->nKind);
    };
    TOVUPFApplyReport *report = nullptr;

    EXPECT_EQ(TOVUPFApplyRouter(&options.known, &report), TOVUPF_APPLY_OK) << TOVUPFErrorLast()->szMessage;

    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->nRules, 2);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), TOVUPF_STEP_WOULD_SEND), kinds.end());
    TOVUPFApplyReportFree(report);
    // A dry run: the model reads the router's table to show the difference, and changes nothing.
    EXPECT_TRUE(router_.Changes().empty());
    EXPECT_TRUE(router_.Table().empty());
}

}  // namespace
