// Our record of the mappings the port-mapping protocols made: read back exactly, readable in the
// format earlier versions wrote, and never taken from anything but a plain file of a sane size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/internal/paths.h"
#include "portmap/portmap.h"
#include "support/files.h"

namespace {

using tovu::portmap::LoadState;
using tovu::portmap::Mapping;
using tovu::portmap::Phase;
using tovu::portmap::SaveState;
using tovutest::ReadFile;
using tovutest::WriteFile;

constexpr const char *kState = tovu::paths::kPortmapState;

TEST(StateRecord, TodaysRecordsAreStillReadAndRewrittenInFull) {
    // As the previous version wrote it: a rule id may hold anything but a line break.
    WriteFile(kState,
              "# tovu-portforward mappings 1\n"
              "192.168.77.1\tpcp\ttcp\t18080\t8080\t192.168.77.11\t3600\t1767532000\t812\t0123456789abcdef01234567\tweb\n"
              "192.168.77.1\tnatpmp\tudp\t29000\t19000\t192.168.77.11\t7200\t1767535600\t5\t-\tga\tmes\n"
              "10.0.0.1\tupnp\ttcp\t80\t80\t10.0.0.5\t0\t0\t0\t-\tother router\n");
    std::vector<Mapping> read;
    ASSERT_TRUE(LoadState(&read));
    ASSERT_EQ(read.size(), 3u);
    const Mapping pcp = read[0];
    EXPECT_EQ(pcp.router, "192.168.77.1");
    EXPECT_EQ(pcp.method, "pcp");
    EXPECT_EQ(pcp.proto, "tcp");
    EXPECT_EQ(pcp.external, 18080);
    EXPECT_EQ(pcp.internal, 8080);
    EXPECT_EQ(pcp.host, "192.168.77.11");
    EXPECT_EQ(pcp.lifetime, 3600);
    EXPECT_EQ(pcp.expires, 1767532000);
    EXPECT_EQ(pcp.granted, 1767532000 - 3600);
    EXPECT_EQ(pcp.epoch, 812u);
    EXPECT_EQ(pcp.nonce, "0123456789abcdef01234567");
    EXPECT_EQ(pcp.phase, Phase::Held);
    EXPECT_EQ(pcp.family, 4);
    EXPECT_EQ(read[1].rule, "ga\tmes");
    EXPECT_EQ(read[1].nonce, "");

    // Rewriting one router's records keeps the other's; every field comes back as it went.
    Mapping asking;
    asking.method = "pcp";
    asking.proto = "udp";
    asking.external = 29001;
    asking.asked = 29001;
    asking.internal = 19001;
    asking.host = "2001:db8:1::11";
    asking.family = 6;
    asking.phase = Phase::Asking;
    asking.nonce = "fedcba9876543210fedcba98";
    asking.rule = "tab\there, newline\nthere, 100%, =, \x1b[2J";
    asking.router6 = "fe80::1%eth0";
    Mapping held = pcp;
    held.external = 1024;
    held.asked = 18080;
    held.pinhole = "77";
    ASSERT_TRUE(SaveState("192.168.77.1", {held, asking}));
    std::string text = ReadFile(kState);
    EXPECT_EQ(text.rfind("# tovu-portforward mappings 2\n", 0), 0u) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    ASSERT_TRUE(LoadState(&read));
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].router, "10.0.0.1");
    EXPECT_EQ(read[0].rule, "other router");
    const Mapping &h = read[1], &a = read[2];
    EXPECT_EQ(h.router, "192.168.77.1");
    EXPECT_EQ(h.external, 1024);
    EXPECT_EQ(h.asked, 18080);
    EXPECT_EQ(h.pinhole, "77");
    EXPECT_EQ(h.granted, pcp.granted);
    EXPECT_EQ(h.expires, pcp.expires);
    EXPECT_EQ(h.epoch, 812u);
    EXPECT_EQ(h.phase, Phase::Held);
    EXPECT_EQ(a.router, "192.168.77.1");
    EXPECT_EQ(a.phase, Phase::Asking);
    EXPECT_EQ(a.family, 6);
    EXPECT_EQ(a.host, "2001:db8:1::11");
    EXPECT_EQ(a.nonce, asking.nonce);
    EXPECT_EQ(a.rule, asking.rule);
    EXPECT_EQ(a.router6, asking.router6);
    EXPECT_EQ(a.external, 29001);
    EXPECT_EQ(a.internal, 19001);
}

TEST(StateRecord, LaterFieldsAreOptionalAndUnknownOnesPassedOver) {
    WriteFile(kState, "# tovu-portforward mappings 2\n"
                      "router=192.168.77.1\tmethod=natpmp\tproto=tcp\texternal=80\tinternal=8080\tcolour=blue\n"
                      "router=192.168.77.1\tmethod=natpmp\tproto=icmp\n"
                      "garbage without fields\n");
    std::vector<Mapping> read;
    ASSERT_TRUE(LoadState(&read));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].external, 80);
    EXPECT_EQ(read[0].phase, Phase::Held);
    EXPECT_EQ(read[0].family, 4);
}

// Whatever lies at the record's name that is not a plain file of ours is refused at once, with
// the reason, and never read through: a FIFO would hold an apply (and the lock) for ever, a link
// to /dev/zero would be read without end.
TEST(StateRecord, RefusesWhatIsNotAPlainFileOfASaneSize) {
    struct Case {
        const char *name;
        void (*plant)();
        const char *reason;
    };
    const Case cases[] = {
        {"fifo", [] { ASSERT_EQ(mkfifo(kState, 0644), 0); }, "not a plain file"},
        {"link to /dev/zero", [] { ASSERT_EQ(symlink("/dev/zero", kState), 0); }, "symbolic link"},
        {"link to a record", [] {
             WriteFile("/var/tmp/elsewhere", "# tovu-portforward mappings 2\n");
             ASSERT_EQ(symlink("/var/tmp/elsewhere", kState), 0);
         }, "symbolic link"},
        {"folder", [] { ASSERT_EQ(mkdir(kState, 0755), 0); }, "not a plain file"},
        {"huge", [] {
             WriteFile(kState, "");
             ASSERT_EQ(truncate(kState, 64 << 20), 0);
         }, "bytes"},
        {"newer format", [] { WriteFile(kState, "# tovu-portforward mappings 3\nwhatever=1\n"); }, "newer format"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(kState);
        rmdir(kState);
        mkdir(tovu::paths::kDbDir, 0755);
        c.plant();
        std::vector<Mapping> read = {Mapping{}};
        std::string why;
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(LoadState(&read, &why));
        EXPECT_TRUE(read.empty());
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // Nothing is written over what cannot be read: its records would be lost.
        EXPECT_FALSE(SaveState("192.168.77.1", {}, &why));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    struct stat st {};
    ASSERT_EQ(lstat(kState, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));  // the newer record stays
}

}  // namespace
