// NAT-PMP and PCP answers checked in full against a router that lies: a cut, stale or odd answer
// is never taken for a grant (nor for an address), and lifetime 0 is a mapping the router does not
// hold. The router of the tests' own sits on 127.0.0.1, which stands in for the gateway here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <tovu/core.h>
#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "portmap/portmap.h"
#include "support/files.h"
#include "support/hostile_portmap.h"
#include "support/http_server.h"
#include "support/routerdb_files.h"
#include "support/syslog_capture.h"

namespace {

using tovu::portmap::Answer;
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
    Answer answer;
    const char *error;  // part of the error, or "" when granted
};

HostileAnswers Cut(std::size_t n) {
    HostileAnswers a;
    a.cutTo = n;
    return a;
}

const Case kCases[] = {
    {"NatpmpMapWhole", Ask::NatpmpMap, {}, Answer::Granted, ""},
    {"NatpmpMapCutTo12", Ask::NatpmpMap, Cut(12), Answer::BadAnswer, "12 bytes where 16 belong"},
    {"NatpmpMapCutTo8", Ask::NatpmpMap, Cut(8), Answer::BadAnswer, "8 bytes where 16 belong"},
    {"NatpmpMapCutTo4", Ask::NatpmpMap, Cut(4), Answer::BadAnswer, "4 bytes where 16 belong"},
    {"NatpmpMapCutTo1", Ask::NatpmpMap, Cut(1), Answer::BadAnswer, "cut to 1 bytes"},
    {"NatpmpMapLifetimeZero", Ask::NatpmpMap, {.lifetimeZero = true}, Answer::Refused, "lifetime 0"},
    {"NatpmpMapOtherVersion", Ask::NatpmpMap, {.version = 1}, Answer::BadAnswer, "version 1"},
    {"NatpmpMapSilent", Ask::NatpmpMap, {.silent = true}, Answer::NoAnswer, "no answer"},
    {"NatpmpAddressWhole", Ask::NatpmpAddress, {}, Answer::Granted, ""},
    {"NatpmpAddressCutTo8", Ask::NatpmpAddress, Cut(8), Answer::BadAnswer, "8 bytes where 12 belong"},
    {"NatpmpAddressCutTo4", Ask::NatpmpAddress, Cut(4), Answer::BadAnswer, "4 bytes where 12 belong"},
    {"PcpMapWhole", Ask::PcpMap, {}, Answer::Granted, ""},
    {"PcpMapCutTo56", Ask::PcpMap, Cut(56), Answer::BadAnswer, "56 bytes"},
    {"PcpMapCutTo12", Ask::PcpMap, Cut(12), Answer::BadAnswer, "12 bytes"},
    {"PcpMapCutTo8", Ask::PcpMap, Cut(8), Answer::BadAnswer, "8 bytes"},
    {"PcpMapCutTo4", Ask::PcpMap, Cut(4), Answer::BadAnswer, "4 bytes"},
    {"PcpMapLifetimeZero", Ask::PcpMap, {.lifetimeZero = true}, Answer::Refused, "lifetime 0"},
    {"PcpMapIpv6ForIpv4", Ask::PcpMap, {.wrongFamily = true}, Answer::BadAnswer, "not IPv4"},
    {"PcpMapOtherVersion", Ask::PcpMap, {.version = 1}, Answer::BadAnswer, "version 1"},
    {"PcpAnnounceCutTo12", Ask::PcpAnnounce, Cut(12), Answer::BadAnswer, "12 bytes"},
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class HostileAnswer : public testing::TestWithParam<Case> {};

TEST_P(HostileAnswer, IsTakenOnlyWhenWholeAndRight) {
    const Case &c = GetParam();
    tovutest::HostilePortmap router;
    ASSERT_TRUE(router.Start(c.answers));
    Granted g;
    std::string error, nonce;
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
    EXPECT_EQ(g.answer, c.answer) << error;
    EXPECT_EQ(ok, c.answer == Answer::Granted) << error;
    if (!ok) {
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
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
    std::string error, nonce = "00112233445566778899aabb";
    EXPECT_TRUE(tovu::portmap::NatpmpMap(kRouter, "udp", 8080, 0, 0, kDeadlineMs, &g, &error)) << error;
    EXPECT_TRUE(tovu::portmap::PcpMap(kRouter, kRouter, "udp", 8080, 0, 0, &nonce, kDeadlineMs, &g, &error)) << error;
    ASSERT_EQ(router.Requests().size(), 2u);
    EXPECT_EQ(router.Requests()[1].nonce, "00112233445566778899aabb");
}

}  // namespace

namespace {

// An IGD of the tests' own whose every SOAP answer is the page "soap".
class HostileIgd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Start());
        server_.AddPage("rootDesc.xml",
                        "<?xml version=\"1.0\"?><root><device><friendlyName>Gate\x1b]0;owned\x07way</friendlyName>"
                        "<deviceList><device><deviceList><device><serviceList><service>"
                        "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                        "<controlURL>/page/soap</controlURL></service></serviceList></device></deviceList></device>"
                        "</deviceList></device></root>");
        tovutest::WriteFile("/etc/portforward/router.conf", std::string("[") + kRouter +
                                                                "]\nmethod=upnp\nupnp_url=" +
                                                                server_.Url("/page/rootDesc.xml") + "\n");
    }
    tovutest::HttpServer server_;
};

// Garbage in a 200: no mapping is read out of it, and the error says what the router answered.
TEST_F(HostileIgd, GarbageAnswersNameNoMapping) {
    server_.AddPage("soap", "<html>\x1b[2J all fine <NewInternalClient>\x1b]0;x\x07</NewInternalClient></html>");
    HashNode *router = TOVUPFHashNodeNew(nullptr, kRouter);
    ASSERT_NE(router, nullptr);
    TLIBCSzHashSetValue(&router->pHash, "upnp_url", server_.Url("/page/rootDesc.xml").c_str());
    tovu::portmap::Igd igd;
    tovu::portmap::Settings settings;
    std::string error;
    ASSERT_TRUE(igd.Open(router, settings, &error)) << error;
    TOVUPFConfFree(router);
    tovu::portmap::Mapping m;
    EXPECT_LT(igd.Get("tcp", 18080, &m), 0);
    EXPECT_NE(igd.LastError().find("names no mapping"), std::string::npos) << igd.LastError();
    EXPECT_EQ(igd.LastError().find('\x1b'), std::string::npos) << igd.LastError();
    std::vector<tovu::portmap::Mapping> listed;
    EXPECT_FALSE(igd.List(&listed, &error));
    EXPECT_NE(error.find("not a UPnP answer"), std::string::npos) << error;

    // On the apply road: the run stops saying so, never "held by :0".
    std::string out;
    tovutest::WriteFile("/etc/portforward/rule.conf", "[web]\nenabled=1\nr_ip=127.0.0.1\ns_port=8080\nr_port=18080\n"
                                                      "protocol name=tcp\n");
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "apply", kRouter, "--src-ip", kRouter}, &out), 1) << out;
    EXPECT_NE(out.find("is not a UPnP answer"), std::string::npos) << out;
    EXPECT_EQ(out.find("held by :0"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// What the IGD says of itself (its name, its external address) is shown escaped.
TEST_F(HostileIgd, ItsNamesAndAddressAreShownEscaped) {
    server_.AddPage("soap", "<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>\x1b[2J6.6"
                            "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>");
    std::string out;
    EXPECT_EQ(tovutest::Run({PFCTL_PATH, "router", "detect", kRouter}, &out), 0) << out;
    EXPECT_NE(out.find("UPnP IGD: Gate ]0;owned way"), std::string::npos) << out;  // blanked where it is read
    EXPECT_NE(out.find("external address \\x1b[2J6.6"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

}  // namespace
